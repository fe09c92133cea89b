// Headless Chromium driven over its DevTools pipe (no port, nothing downloaded): one page, and
// calls to the DevTools protocol on it. Shared by screenshot.mjs and page.mjs.
//
// The browser is found as the first argument names it, else $VELMOR_CHROMIUM, else chromium or
// chromium-browser on PATH. Each run gets a fresh profile, removed at the end; the sandbox is
// left on unless running as root, where Chromium refuses to start with it.

import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";

export function findChromium(given) {
  if (given) return given;
  if (process.env.VELMOR_CHROMIUM) return process.env.VELMOR_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  return null;
}

export async function launch(chromium, { width = 800, height = 600 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "velmor-chromium-"));
  const flags = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--hide-scrollbars", `--user-data-dir=${profile}`, "--remote-debugging-pipe",
    `--window-size=${width},${height}`,
  ];
  if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");
  const browser = spawn(chromium, [...flags, "about:blank"],
                        { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
  browser.stderr.resume();
  let nextId = 1;
  const pending = new Map();
  let buffer = Buffer.alloc(0);
  browser.stdio[4].on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    let end;
    while ((end = buffer.indexOf(0)) >= 0) {
      const message = JSON.parse(buffer.subarray(0, end).toString());
      buffer = buffer.subarray(end + 1);
      const waiter = pending.get(message.id);
      if (waiter) {
        pending.delete(message.id);
        if (message.error) waiter.reject(new Error(message.error.message));
        else waiter.resolve(message.result);
      }
    }
  });
  const exited = new Promise((resolve) => browser.on("exit", resolve));
  const call = (method, params = {}, sessionId = undefined) => {
    const id = nextId++;
    browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  };
  const close = async () => {
    browser.kill();
    await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
    // Chromium's helper processes may still be writing the profile as the browser exits.
    try {
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (error) {
      console.error(`chromium: left the profile ${profile}: ${error.message}`);
    }
  };
  try {
    const { targetId } = await call("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await call("Target.attachToTarget", { targetId, flatten: true });
    await call("Emulation.setDeviceMetricsOverride",
               { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
    const page = (method, params = {}) => call(method, params, sessionId);
    return { page, close };
  } catch (error) {
    await close();
    throw error;
  }
}
