#!/usr/bin/env node
// Checks flight recordings with a reader written independently of ours: the MCAP library's
// streaming reader and its indexed reader must both read every file, with every CRC checked,
// and agree on its messages; every message on a viewer channel must validate against the
// published JSON Schema of its well-known type (from the schemas package, not the copy inside
// the file), and every other JSON message against the schema its channel carries.
//
//   node tools/mcap-check/check.mjs [--truncated] [--json] FILE...
//
// --truncated: the files were cut short (a killed process): only the streaming reader can read
// them, and it must read every complete record before the cut without an error.
// --json: print one JSON summary line per file (messages per topic, chunks, ...).
// Exits 1 naming the file and the problem at the first file that fails, 2 for bad usage.

import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";

import { crc32 } from "@foxglove/crc";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import Ajv2020 from "ajv/dist/2020.js";
import { decompress } from "fzstd";

const require = createRequire(import.meta.url);
const viewerSchemas = require("@foxglove/schemas/jsonschema.js");

const decompressHandlers = {
  zstd: (buffer, decompressedSize) => {
    const out = decompress(buffer, new Uint8Array(Number(decompressedSize)));
    if (BigInt(out.length) !== BigInt(decompressedSize)) {
      throw new Error(`zstd chunk gave ${out.length} bytes, expected ${decompressedSize}`);
    }
    return out;
  },
};

const viewerPrefix = "foxglove.";
const textDecoder = new TextDecoder("utf-8", { fatal: true });

class CheckError extends Error {}

function fail(message) {
  throw new CheckError(message);
}

// One validator per schema text, compiled once per run.
const ajv = new Ajv2020({ allErrors: false, strict: false });
const validators = new Map();

function validatorFor(schema) {
  let key;
  let source;
  if (schema.name.startsWith(viewerPrefix)) {
    const type = schema.name.slice(viewerPrefix.length);
    source = viewerSchemas[type];
    if (source === undefined) fail(`schema ${schema.name} is not a published viewer type`);
    key = `viewer:${type}`;
  } else {
    key = `file:${schema.name}:${schema.data.length}`;
    try {
      source = JSON.parse(textDecoder.decode(schema.data));
    } catch (error) {
      fail(`schema ${schema.name} is not valid JSON: ${error.message}`);
    }
  }
  let validate = validators.get(key);
  if (validate === undefined) {
    try {
      validate = ajv.compile(source);
    } catch (error) {
      fail(`schema ${schema.name} does not compile: ${error.message}`);
    }
    validators.set(key, validate);
  }
  return validate;
}

function checkMessage(message, channels, schemas, counts) {
  const channel = channels.get(message.channelId);
  if (channel === undefined) fail(`message on unknown channel ${message.channelId}`);
  counts[channel.topic] = (counts[channel.topic] ?? 0) + 1;
  if (channel.messageEncoding !== "json") return;
  const schema = schemas.get(channel.schemaId);
  if (schema === undefined) fail(`channel ${channel.topic} names unknown schema ${channel.schemaId}`);
  if (schema.encoding !== "jsonschema") {
    fail(`channel ${channel.topic}: schema encoding ${schema.encoding}, expected jsonschema`);
  }
  let value;
  try {
    value = JSON.parse(textDecoder.decode(message.data));
  } catch (error) {
    fail(`${channel.topic} message ${message.sequence} is not JSON: ${error.message}`);
  }
  const validate = validatorFor(schema);
  if (!validate(value)) {
    const [first] = validate.errors;
    fail(
      `${channel.topic} message ${message.sequence} does not match ${schema.name}: ` +
        `${first.instancePath || "/"} ${first.message}`,
    );
  }
}

// The whole file through the streaming reader; returns its messages in file order.
function readStreaming(bytes, truncated) {
  const reader = new McapStreamReader({ decompressHandlers, validateCrcs: true, includeChunks: true });
  reader.append(bytes);
  const channels = new Map();
  const schemas = new Map();
  const messages = [];
  let chunks = 0;
  let footer = false;
  let dataEnd;
  for (;;) {
    const record = reader.nextRecord();
    if (record === undefined) break;
    switch (record.type) {
      case "Schema":
        schemas.set(record.id, record);
        break;
      case "Channel":
        channels.set(record.id, record);
        break;
      case "Message":
        messages.push(record);
        break;
      case "Chunk":
        chunks += 1;
        break;
      case "DataEnd":
        dataEnd = record;
        break;
      case "Footer":
        footer = true;
        break;
      default:
        break;
    }
  }
  if (truncated) {
    if (reader.done()) fail("expected a file cut short, but it reads to its closing magic");
  } else if (!reader.done() || !footer) {
    fail(`the streaming reader stopped with ${reader.bytesRemaining()} bytes left before the end`);
  }
  return { channels, schemas, messages, chunks, dataEnd };
}

async function readIndexed(bytes) {
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, length) => {
      if (offset + length > BigInt(bytes.length)) fail("indexed read past the end of the file");
      return bytes.subarray(Number(offset), Number(offset + length));
    },
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  if (reader.dataSectionCrc !== undefined) {
    const crc = crc32(bytes.subarray(0, Number(reader.dataEndOffset)));
    if (crc !== reader.dataSectionCrc) {
      fail(`data section CRC ${crc} does not match the recorded ${reader.dataSectionCrc}`);
    }
  }
  const messages = [];
  for await (const message of reader.readMessages({ validateCrcs: true })) messages.push(message);
  return { reader, messages };
}

function sameMessage(a, b) {
  if (a.channelId !== b.channelId || a.sequence !== b.sequence || a.logTime !== b.logTime) {
    return false;
  }
  if (a.data.length !== b.data.length) return false;
  for (let i = 0; i < a.data.length; i++) if (a.data[i] !== b.data[i]) return false;
  return true;
}

// Messages in log-time order, file order kept among equal times (as the indexed reader yields).
function byLogTime(messages) {
  return messages
    .map((message, index) => ({ message, index }))
    .sort((a, b) =>
      a.message.logTime < b.message.logTime ? -1 : a.message.logTime > b.message.logTime ? 1 : a.index - b.index,
    )
    .map(({ message }) => message);
}

async function checkFile(path, truncated) {
  const bytes = new Uint8Array(await readFile(path));
  const stream = readStreaming(bytes, truncated);
  const counts = {};
  for (const message of stream.messages) {
    checkMessage(message, stream.channels, stream.schemas, counts);
  }
  const summary = { file: path, messages: stream.messages.length, chunks: stream.chunks, topics: counts };
  if (truncated) return summary;

  const indexed = await readIndexed(bytes);
  const { reader } = indexed;
  if (indexed.messages.length !== stream.messages.length) {
    fail(
      `the indexed reader found ${indexed.messages.length} messages, ` +
        `the streaming reader ${stream.messages.length}`,
    );
  }
  const expected = byLogTime(stream.messages);
  for (let i = 0; i < expected.length; i++) {
    if (!sameMessage(expected[i], indexed.messages[i])) {
      fail(`message ${i} in log-time order differs between the streaming and the indexed reader`);
    }
  }
  if (reader.statistics !== undefined) {
    const stats = reader.statistics;
    if (stats.messageCount !== BigInt(stream.messages.length)) {
      fail(`statistics count ${stats.messageCount} messages, the file holds ${stream.messages.length}`);
    }
    if (stats.chunkCount !== stream.chunks) {
      fail(`statistics count ${stats.chunkCount} chunks, the file holds ${stream.chunks}`);
    }
    for (const [id, count] of stats.channelMessageCounts) {
      const channel = reader.channelsById.get(id);
      const topic = channel === undefined ? undefined : channel.topic;
      if (BigInt(counts[topic] ?? 0) !== count) {
        fail(`statistics count ${count} messages on ${topic}, the file holds ${counts[topic] ?? 0}`);
      }
    }
  }
  if (reader.chunkIndexes.length !== stream.chunks) {
    fail(`${reader.chunkIndexes.length} chunk indexes for ${stream.chunks} chunks`);
  }
  for (const [id, channel] of reader.channelsById) {
    const streamed = stream.channels.get(id);
    if (streamed === undefined || streamed.topic !== channel.topic) {
      fail(`summary channel ${id} (${channel.topic}) differs from the data section`);
    }
  }
  summary.profile = reader.header.profile;
  summary.library = reader.header.library;
  summary.metadata = reader.metadataIndexes.map((index) => index.name);
  return summary;
}

async function main(argv) {
  const files = [];
  let truncated = false;
  let json = false;
  for (const arg of argv) {
    if (arg === "--truncated") truncated = true;
    else if (arg === "--json") json = true;
    else if (arg.startsWith("--")) {
      process.stderr.write(`mcap-check: unknown option ${arg}\n`);
      return 2;
    } else files.push(arg);
  }
  if (files.length === 0) {
    process.stderr.write("usage: node check.mjs [--truncated] [--json] FILE...\n");
    return 2;
  }
  for (const file of files) {
    let summary;
    try {
      summary = await checkFile(file, truncated);
    } catch (error) {
      const message = error instanceof CheckError ? error.message : `${error.name}: ${error.message}`;
      process.stderr.write(`mcap-check: ${file}: ${message}\n`);
      return 1;
    }
    if (json) {
      process.stdout.write(JSON.stringify(summary) + "\n");
    } else {
      process.stdout.write(`${file}: ok, ${summary.messages} messages in ${summary.chunks} chunks\n`);
    }
  }
  return 0;
}

process.exitCode = await main(process.argv.slice(2));
