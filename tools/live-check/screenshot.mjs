#!/usr/bin/env node
// Opens a page in headless Chromium and takes a screenshot after a wait in real time (a live
// page draws what arrives over its WebSocket, which a virtual-time budget would not wait for).
//
//   node tools/live-check/screenshot.mjs CHROMIUM URL OUT.png [--wait MS] [--size WxH]
// CHROMIUM may be "" (see chromium.mjs for where it is looked for). Exits 1 naming the problem.

import { writeFileSync } from "node:fs";

import { findChromium, launch } from "./chromium.mjs";

const [given, url, out, ...rest] = process.argv.slice(2);
const option = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 ? rest[i + 1] : fallback;
};
const wait = Number(option("--wait", "2000"));
const [width, height] = option("--size", "800x600").split("x").map(Number);
const chromium = findChromium(given);
if (!chromium || !url || !out) {
  console.error("usage: screenshot.mjs CHROMIUM URL OUT.png [--wait MS] [--size WxH]");
  process.exit(2);
}

setTimeout(() => {
  console.error("screenshot: timed out");
  process.exit(1);
}, wait + 30000).unref();
let browser = null;
try {
  browser = await launch(chromium, { width, height });
  await browser.page("Page.navigate", { url });
  await new Promise((resolve) => setTimeout(resolve, wait));
  const { data } = await browser.page("Page.captureScreenshot", { format: "png" });
  writeFileSync(out, Buffer.from(data, "base64"));
  await browser.close();
  process.exit(0);
} catch (error) {
  console.error(`screenshot: ${error.message}`);
  if (browser) await browser.close();
  process.exit(1);
}
