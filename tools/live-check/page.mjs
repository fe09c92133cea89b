#!/usr/bin/env node
// Keeps one page open in headless Chromium and does what it is told, one JSON command a line
// on stdin, one JSON answer a line on stdout, so that a test can change the server under the
// page between looks at it:
//
//   {"open": URL}          navigate                          -> {"ok": true}
//   {"eval": EXPRESSION}   evaluate in the page (awaited)    -> {"ok": true, "value": ...}
//   {"screenshot": PATH}   write a PNG of the window         -> {"ok": true}
//   {"quit": true}         close the browser and exit
// A failed command answers {"ok": false, "error": ...}.
//
//   node tools/live-check/page.mjs [CHROMIUM] [--size WxH]

import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

import { findChromium, launch } from "./chromium.mjs";

const args = process.argv.slice(2);
const sizeAt = args.indexOf("--size");
const [width, height] = (sizeAt >= 0 ? args[sizeAt + 1] : "800x600").split("x").map(Number);
const given = args.find((a, i) => !a.startsWith("--") && i !== sizeAt + 1);
const chromium = findChromium(given);
if (!chromium) {
  console.error("page: no Chromium found (give its path, or set VELMOR_CHROMIUM)");
  process.exit(2);
}

const browser = await launch(chromium, { width, height });
const answer = (value) => process.stdout.write(JSON.stringify(value) + "\n");
answer({ ok: true, ready: true });
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  let command;
  try {
    command = JSON.parse(line);
    if (command.quit) break;
    if (command.open !== undefined) {
      await browser.page("Page.navigate", { url: command.open });
      answer({ ok: true });
    } else if (command.eval !== undefined) {
      const { result, exceptionDetails } = await browser.page(
        "Runtime.evaluate", { expression: command.eval, returnByValue: true, awaitPromise: true });
      if (exceptionDetails) answer({ ok: false, error: exceptionDetails.text });
      else answer({ ok: true, value: result.value });
    } else if (command.screenshot !== undefined) {
      const { data } = await browser.page("Page.captureScreenshot", { format: "png" });
      writeFileSync(command.screenshot, Buffer.from(data, "base64"));
      answer({ ok: true });
    } else {
      answer({ ok: false, error: "unknown command" });
    }
  } catch (error) {
    answer({ ok: false, error: error.message });
  }
}
await browser.close();
process.exit(0);
