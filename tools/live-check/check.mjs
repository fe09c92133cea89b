#!/usr/bin/env node
// A client of the live server written against the robotics viewer's published WebSocket
// protocol, not against our code: it connects with a subprotocol, subscribes to every
// advertised channel, and validates every message against the published JSON Schema of its
// type (from the schemas package, not the server's copy).
//
//   node tools/live-check/check.mjs URL [--subprotocol P] [--seconds S] [--hostile] [--stall]
//
// --hostile: before subscribing, send what a broken or malicious client might (bad JSON,
// unknown and unsupported ops, a huge message, a binary message, unknown channel ids, a storm
// of subscriptions); every one must earn a status error and the connection must still work.
// --stall: subscribe, then stop reading from the socket for the whole run.
// Prints one JSON summary line; exits 1 naming the first problem.

import { createRequire } from "node:module";

import Ajv2020 from "ajv/dist/2020.js";
import WebSocket from "ws";

const require = createRequire(import.meta.url);
const viewerSchemas = require("@foxglove/schemas/jsonschema.js");

function fail(message) {
  console.error(`live-check: ${message}`);
  process.exit(1);
}

const args = process.argv.slice(2);
const url = args.find((a) => !a.startsWith("--"));
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
if (!url) fail("usage: check.mjs URL [--subprotocol P] [--seconds S] [--hostile] [--stall]");
const subprotocol = option("--subprotocol", "foxglove.websocket.v1");
const seconds = Number(option("--seconds", "2"));
const hostile = args.includes("--hostile");
const stall = args.includes("--stall");

const ajv = new Ajv2020({ allErrors: false, strict: false });
const validators = new Map();
function validatorFor(schemaName) {
  let validate = validators.get(schemaName);
  if (!validate) {
    const type = schemaName.replace(/^foxglove\./, "");
    const schema = viewerSchemas[type];
    if (!schema) fail(`channel schema ${schemaName} is not a published viewer type`);
    validate = ajv.compile(schema);
    validators.set(schemaName, validate);
  }
  return validate;
}

const summary = {
  subprotocol: null, serverInfo: null, channels: 0, messages: {}, invalid: 0, times: 0,
  statuses: [], hostile: {}, lastTime: null,
};
const channels = new Map();       // channel id -> advertised channel
const subscriptions = new Map();  // subscription id -> channel
const stormSubscriptions = new Map();
const latencies = [];  // ms, tick to this client, of the pose channel
const decoder = new TextDecoder("utf-8", { fatal: true });

const ws = new WebSocket(url, [subprotocol]);
ws.binaryType = "arraybuffer";
let phase = "handshake";

function send(data) {
  ws.send(typeof data === "string" ? data : JSON.stringify(data));
}

// Each hostile message and the status text it must earn (a substring).
function hostileInputs() {
  const storm = [];
  for (let i = 0; i < 300; i++) {
    storm.push({ op: "subscribe", subscriptions: [{ id: 1000 + i, channelId: 1 + (i % 8) }] });
    storm.push({ op: "unsubscribe", subscriptionIds: [1000 + i] });
  }
  return [
    ["bad json", "{op: subscribe", "not valid JSON"],
    ["not an object", "[1, 2, 3]", "JSON object"],
    ["no op", { subscriptions: [] }, "no \"op\""],
    ["unknown op", { op: "launchRockets" }, "unknown op"],
    ["client publish", { op: "advertise", channels: [{ id: 1, topic: "/cmd" }] }, "read-only"],
    ["set parameters", { op: "setParameters", parameters: [] }, "read-only"],
    ["unknown channel", { op: "subscribe", subscriptions: [{ id: 7, channelId: 4242 }] }, "unknown channel"],
    ["bad id", { op: "subscribe", subscriptions: [{ id: -1, channelId: 1 }] }, "integer id"],
    ["huge list", { op: "subscribe", subscriptions: Array.from({ length: 5000 }, (_, i) => ({ id: i, channelId: 1 })) }, "at most"],
    ["unknown unsubscribe", { op: "unsubscribe", subscriptionIds: [99999] }, "unknown subscription"],
    ["deep nesting", "[".repeat(5000) + "]".repeat(5000), "nested deeper"],
    ["huge message", JSON.stringify({ op: "subscribe", pad: "x".repeat(1 << 20) }), "refused: at most"],
    ["binary", Buffer.from([1, 2, 3, 4]), "binary client messages"],
    ["storm", storm, null],
  ];
}

function startHostile() {
  phase = "hostile";
  const inputs = hostileInputs();
  summary.hostile.expected = inputs.filter(([, , want]) => want).map(([name, , want]) => ({ name, want }));
  for (const [, data] of inputs) {
    if (Array.isArray(data)) {
      for (const m of data) {
        // Messages for a storm's subscriptions may still arrive after it unsubscribed.
        for (const sub of m.subscriptions || []) stormSubscriptions.set(sub.id, channels.get(sub.channelId));
        send(m);
      }
    } else if (Buffer.isBuffer(data)) {
      ws.send(data);
    } else {
      send(data);
    }
  }
}

function subscribeAll() {
  phase = "subscribed";
  const list = [...channels.values()].map((c, i) => ({ id: 10 + i, channelId: c.id }));
  for (const s of list) subscriptions.set(s.id, channels.get(s.channelId));
  send({ op: "subscribe", subscriptions: list });
  if (stall) {
    // Stop reading: the server's queue for this client must fill and drop, nothing else.
    setTimeout(() => ws._socket.pause(), 50);
  }
  setTimeout(finish, seconds * 1000);
}

function finish() {
  if (hostile) {
    const texts = summary.statuses.map((s) => s.message);
    summary.hostile.unanswered = summary.hostile.expected
      .filter(({ want }) => !texts.some((t) => t.includes(want)))
      .map(({ name }) => name);
  }
  if (stall) ws._socket.resume();
  if (latencies.length) {
    latencies.sort((a, b) => a - b);
    const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
    summary.latency_ms = { n: latencies.length, p50: at(0.5), p99: at(0.99), max: at(1) };
  }
  console.log(JSON.stringify(summary));
  phase = "done";
  ws.terminate();
  process.exit(0);
}

ws.on("open", () => {
  summary.subprotocol = ws.protocol;
  if (ws.protocol !== subprotocol) fail(`server answered subprotocol "${ws.protocol}", offered "${subprotocol}"`);
});
ws.on("unexpected-response", (_req, res) => fail(`HTTP ${res.statusCode} instead of an upgrade`));
ws.on("error", (error) => fail(`connection error: ${error.message}`));
ws.on("close", (code) => {
  if (phase !== "done") fail(`server closed the connection (code ${code}) during ${phase}`);
});
ws.on("message", (data, isBinary) => {
  if (!isBinary) {
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch (error) {
      fail(`server sent text that is not JSON: ${error.message}`);
    }
    switch (msg.op) {
      case "serverInfo":
        for (const key of ["name", "capabilities", "supportedEncodings", "metadata", "sessionId"]) {
          if (!(key in msg)) fail(`serverInfo lacks ${key}`);
        }
        summary.serverInfo = msg;
        break;
      case "advertise":
        for (const c of msg.channels) {
          for (const key of ["id", "topic", "encoding", "schemaName", "schema", "schemaEncoding"]) {
            if (!(key in c)) fail(`advertised channel lacks ${key}`);
          }
          if (c.encoding !== "json" || c.schemaEncoding !== "jsonschema") {
            fail(`channel ${c.topic}: encoding ${c.encoding}/${c.schemaEncoding}`);
          }
          JSON.parse(c.schema);
          validatorFor(c.schemaName);
          channels.set(c.id, c);
        }
        summary.channels = channels.size;
        if (hostile) {
          startHostile();
          // Statuses come back in order; the subscriptions after them must still work.
          setTimeout(subscribeAll, 500);
        } else {
          subscribeAll();
        }
        break;
      case "status":
        if (![0, 1, 2].includes(msg.level) || typeof msg.message !== "string") {
          fail(`malformed status ${JSON.stringify(msg)}`);
        }
        summary.statuses.push({ level: msg.level, message: msg.message });
        break;
      case "unadvertise":
        for (const id of msg.channelIds) channels.delete(id);
        break;
      default:
        fail(`unknown server op ${msg.op}`);
    }
    return;
  }
  const bytes = new Uint8Array(data);
  const view = new DataView(data);
  const op = view.getUint8(0);
  if (op === 0x02) {
    if (bytes.length !== 9) fail(`time message of ${bytes.length} bytes`);
    summary.times++;
    summary.lastTime = view.getBigUint64(1, true).toString();
    return;
  }
  if (op !== 0x01) fail(`unknown binary opcode ${op}`);
  const id = view.getUint32(1, true);
  const channel = subscriptions.get(id) ?? stormSubscriptions.get(id);
  if (!channel) fail(`message for unknown subscription ${view.getUint32(1, true)}`);
  const payload = JSON.parse(decoder.decode(bytes.subarray(13)));
  const validate = validatorFor(channel.schemaName);
  if (!validate(payload)) {
    summary.invalid++;
    fail(`${channel.topic}: ${ajv.errorsText(validate.errors)}`);
  }
  summary.messages[channel.topic] = (summary.messages[channel.topic] || 0) + 1;
  if (channel.topic === "/localization/pose") {
    // Against the server's receive timestamp (the wall clock when the input was applied).
    const nowNs = BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e6));
    latencies.push(Number(nowNs - view.getBigUint64(5, true)) / 1e6);
  }
});

process.on("exit", () => (phase = "done"));
setTimeout(() => fail("timed out"), (seconds + 20) * 1000).unref();
