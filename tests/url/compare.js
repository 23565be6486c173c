#!/usr/bin/env node
// Runs every URL of the corpus through this parser (the url_print program) and through the
// reference parser (whatwg-url), and fails on each URL where the two disagree, unless it is one of
// the differences listed below; a listed difference that no longer shows fails too, so the list
// stays true.
//   node compare.js URL_PRINT [CORPUS]      (CORPUS: corpus.txt beside this file)
"use strict";
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { parseURL, serializeURL } = require("whatwg-url");

const cp = (...codes) => String.fromCodePoint(...codes);

// Differences that stay, by reason. Each entry is a corpus line.
const KNOWN = [
  {
    reason: "the code point came with Unicode 15.1 or later: the ICU of Debian 12 knows Unicode 15.0, where it is " +
      "unassigned and so refused, and the reference parser's UTS #46 tables are newer",
    inputs: [
      "http://" + cp(0x1c89) + "/", "http://a" + cp(0x1c89) + "/", "http://xn--d4f/", "http://b%C3%BC.%E1%B2%89/",
      "http://" + cp(0x10d50) + "/", "http://" + cp(0x1e5d0) + "/", "http://" + cp(0x16d40) + "/",
      "http://" + cp(0x11bc0) + "/", "http://" + cp(0x1cc00) + "/", "http://" + cp(0x2ebf0) + "/",
      "http://" + cp(0x1fae9) + "/", "http://" + cp(0xa7cb) + "/",
    ],
  },
  {
    reason: "U+1806 MONGOLIAN TODO SOFT HYPHEN is valid in the UTS #46 table since Unicode 16.0 and disallowed " +
      "before; no mapping done ahead of ICU can make a code point that ICU disallows valid",
    inputs: ["http://a" + cp(0x1806) + "/", "http://xn--c6e/"],
  },
  {
    reason: "the reference parser's authority step counts the user information in code points but reads it in " +
      "UTF-16 code units: after a code point beyond U+FFFF it reads a lone surrogate (U+FFFD) and loses the " +
      "last code point",
    inputs: ["http://u" + cp(0x1f600) + "ser:pass@host/", "http://user:p" + cp(0x1f600) + "ss@host/"],
  },
];

function reference(input) {
  const url = parseURL(input);
  return url === null ? "failure" : serializeURL(url);
}

// Shows a corpus line with its invisible and non-ASCII code points escaped.
function show(text) {
  return JSON.stringify(text).replace(/[^\x20-\x7e]/gu, (c) => {
    const code = c.codePointAt(0).toString(16).toUpperCase();
    return code.length > 4 ? `\\u{${code}}` : `\\u${code.padStart(4, "0")}`;
  });
}

function main() {
  const [printer, corpusArg] = process.argv.slice(2);
  if (!printer) {
    console.error("usage: node compare.js URL_PRINT [CORPUS]");
    process.exit(2);
  }
  const corpusPath = corpusArg ?? path.join(__dirname, "corpus.txt");
  const inputs = fs.readFileSync(corpusPath, "utf8").split("\n");
  if (inputs.at(-1) === "") inputs.pop();
  const ours = execFileSync(printer, [corpusPath], { encoding: "utf8", maxBuffer: 1 << 28 }).split("\n");
  if (ours.at(-1) === "") ours.pop();
  if (ours.length !== inputs.length) {
    console.error(`url_print gave ${ours.length} lines for ${inputs.length} URLs`);
    process.exit(1);
  }

  const known = new Map();
  for (const { reason, inputs: listed } of KNOWN) {
    for (const input of listed) known.set(input, reason);
  }
  const unexpected = [];
  const seenKnown = new Set();
  let failures = 0;
  inputs.forEach((input, i) => {
    const theirs = reference(input);
    if (theirs === "failure") ++failures;
    if (ours[i] === theirs) return;
    if (known.has(input)) {
      seenKnown.add(input);
      return;
    }
    unexpected.push(`${show(input)}\n    ours:      ${ours[i]}\n    reference: ${theirs}`);
  });
  const stale = [...known.keys()].filter((input) => !seenKnown.has(input));

  console.log(`${inputs.length} URLs (${failures} fail in the reference parser): ` +
    `${inputs.length - unexpected.length - seenKnown.size} agree, ${seenKnown.size} listed differences`);
  for (const line of unexpected) console.log(`DIFFERENT ${line}`);
  for (const input of stale) console.log(`LISTED BUT AGREES ${show(input)} (${known.get(input)})`);
  if (unexpected.length > 0 || stale.length > 0) {
    console.log(`${unexpected.length} unlisted differences, ${stale.length} listed differences that no longer show`);
    process.exit(1);
  }
}

main();
