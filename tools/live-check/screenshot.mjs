#!/usr/bin/env node
// Opens a page in headless Chromium and takes a screenshot after a wait in real time (a live
// page draws what arrives over its WebSocket, which a virtual-time budget would not wait for).
// Speaks the browser's DevTools protocol over its pipe: no port, nothing downloaded.
//
//   node tools/live-check/screenshot.mjs CHROMIUM URL OUT.png [--wait MS] [--size WxH]
// Exits 1 naming the problem.

import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

const [chromium, url, out, ...rest] = process.argv.slice(2);
const option = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 ? rest[i + 1] : fallback;
};
const wait = Number(option("--wait", "2000"));
const [width, height] = option("--size", "800x600").split("x").map(Number);
if (!chromium || !url || !out) {
  console.error("usage: screenshot.mjs CHROMIUM URL OUT.png [--wait MS] [--size WxH]");
  process.exit(2);
}

const browser = spawn(chromium, [
  "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
  "--remote-debugging-pipe", `--window-size=${width},${height}`, "about:blank",
], { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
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

function call(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

function done(code, message) {
  if (message) console.error(`screenshot: ${message}`);
  browser.kill();
  process.exit(code);
}

setTimeout(() => done(1, "timed out"), wait + 30000).unref();
try {
  const { targetId } = await call("Target.createTarget", { url: "about:blank", width, height });
  const { sessionId } = await call("Target.attachToTarget", { targetId, flatten: true });
  await call("Emulation.setDeviceMetricsOverride",
             { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
  await call("Page.navigate", { url }, sessionId);
  await new Promise((resolve) => setTimeout(resolve, wait));
  const { data } = await call("Page.captureScreenshot", { format: "png" }, sessionId);
  writeFileSync(out, Buffer.from(data, "base64"));
  done(0);
} catch (error) {
  done(1, error.message);
}
