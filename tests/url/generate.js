#!/usr/bin/env node
// Writes corpus.txt: URLs for the comparison with the reference parser (compare.js), one a line.
// Deterministic: a fixed seed and fixed tables, so the same file comes out on every run.
//   node generate.js            (after `npm ci` in this folder: the Punycode labels use the
//                                punycode package that the reference parser brings along)
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const punycode = require("punycode/");

const cp = (...codes) => String.fromCodePoint(...codes);

// ---- a small seeded generator (mulberry32)
let seed = 0x5eed1d7a;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const chance = (p) => random() < p;
const int = (n) => Math.floor(random() * n);
const pick = (list) => list[int(list.length)];

// ---- label pools, one a class of host
const ascii = ["example", "com", "a", "b", "www", "Test", "EXAMPLE", "ExAmPlE", "b-c", "a--b", "ab--cd", "-a",
  "a-", "-", "--", "0a", "a1", "localhost", "LOCALHOST", "xn", "xnx", "x-n", "z", "q9", "under_score", "a~b",
  "a!b", "a$b", "a&b", "a'b", "a(b)", "a*b", "a+b", "a,b", "a;b", "a=b", "a{b}", "a`b", "a\"b"];
const letters = ["bücher", "BÜCHER", "münchen", "straße", "STRASSE", "faß", "ελλάδα", "ΕΛΛΆΔΑ", "ς", "σ", "Σ",
  "пример", "РФ", "日本", "中国", "例え", "한국", "ไทย", "देवनागरी", "ü", "é", "e" + cp(0x301), "ﬁ", "ℌ",
  "Ⅻ", "ｅｘａｍｐｌｅ", "ｂ", "①", "⑴", "℡", "㍱", "İ", "K", "ŉ", "ǅ", "ÿ", "ĳ", "ſ", "ｱ", "ｶﾞ", "ᄀ",
  "가", "ㄱ", "ﻼ", "ℹ", "ÅÆØ", "ǰ", "ΐ", "Ꭰ", "ꭰ", cp(0xad) + "ü", "ü" + cp(0xad), cp(0x34f) + "a",
  cp(0x300) + "a", "a" + cp(0x300), cp(0x200b) + "a", cp(0xfe0f) + "a"];
const hyphened = ["-ü", "ü-", "üb--c", "ab--ü", "-ｂ", "ｂ-", "-日本", "日本-", "--ü", "ü--", "-ü-", "ü-ü",
  "xn--ü", "XN--ü", "ab--日本", "-ελλάδα", "ελλάδα-"];
const symbols = ["☕", "😀", "€", "♥", "✓", "©", "™", "Ⓐ", "ⓐ", "🏳️‍🌈", "👨‍👩‍👧", "☃", "⚡", "♾", "𝄞",
  "ـ", "aـb", "بـب", "¼", "½", "¹", "²", "ª", "°", "µ", "¶", "§", "…", "‥", "∑", "√", "∞", "≠", "〆", "々",
  "〇", "〜", "・", "･", "♡", "⁂", "†", "※", "℃", "№", "㈱", "🄰", "🅰", "🆎", "👍🏽", "🇯🇵", "🧑‍💻"];
const sharpS = ["ẞ", "STRAẞE", "ẞa", "aẞ", "ß", "SS", "ẞẞ", "xẞ" + cp(0x200d)];
const newerTable = [cp(0x4c0), cp(0x10a0), cp(0x10c5), "a" + cp(0x115f) + "b", cp(0x3164), "a" + cp(0xffa0),
  cp(0x2132), cp(0x2183), "a" + cp(0x2061), "a" + cp(0x206a) + "b", "a" + cp(0x17b4), "a" + cp(0x1d173),
  cp(0x2f868), cp(0x2f874), cp(0x2f91f), cp(0x2f95f), cp(0x2f9bf), "a" + cp(0x180e)];
// Code points that the two parsers' Unicode versions see differently (compare.js lists them):
// only here, not in the random URLs, so that the list stays short.
const later = [cp(0x1c89), cp(0x10d50), cp(0x1e5d0), cp(0x16d40), cp(0x11bc0), cp(0x1cc00), cp(0x2ebf0),
  cp(0x1fae9), cp(0xa7cb), "a" + cp(0x1c89), "a" + cp(0x1806), "xn--" + punycode.encode(cp(0x1806)),
  "xn--" + punycode.encode(cp(0x1c8a)), "b%C3%BC." + encodeURIComponent(cp(0x1c89))];
const rtl = ["א", "עברית", "אב", "א1", "1א", "אa", "aא", "א-ב", "א" + cp(0x5b4), "العربية", "مثال", "ا١",
  "١ا", "ا1", "١٢٣", "۱۲۳", "ا٣۳", "ܐ", "ހ", "ߊ", "ࠀ", "a١", "א.", "ا" + cp(0x64b), "אּ", "ﭏ", "א" + cp(0x300),
  "ا" + cp(0x200c) + "ب", "ب" + cp(0x200c) + "ا", "ب" + cp(0x200c) + cp(0x64b) + "ب"];
const joiners = ["क्" + cp(0x200d) + "ष", "क्" + cp(0x200c) + "ष", "a" + cp(0x200d) + "b", "a" + cp(0x200c) + "b",
  "ب" + cp(0x200c) + "ي", "ي" + cp(0x200c) + "ن", cp(0x200c), cp(0x200d), "a" + cp(0x200c),
  cp(0x200c) + "a", "ب" + cp(0x200c), "ல்" + cp(0x200c) + "ல", "ب" + cp(0x200d) + "ي", "ك" + cp(0x200c) + "a",
  "ѐ" + cp(0x200c) + "ѐ", "ب" + cp(0x64b, 0x200c) + "ب"];
const numbers = ["0", "1", "127", "255", "256", "0x7f", "0X7F", "0x", "0X", "0177", "09", "08", "00",
  "4294967295", "4294967296", "0xffffffff", "0x100000000", "99999999999999999999", "1e1", "0x1g", "0xg",
  "１２７", "٣", "0.0", "1.2", "0..1", "00x1", "0o7", "0b1", "-1", "+1", "1-2", "123abc", "abc123"];
const ipv6 = ["[::1]", "[::]", "[1:2:3:4:5:6:7:8]", "[::ffff:1.2.3.4]", "[1::2::3]", "[::1", "[ü]",
  "[0:0::1]", "[FFFF::]", "[1:2:3:4:5:6:7::]", "[::1.2.3.4]", "[::1.2.3]", "[::1.2.3.04]", "[1:2:3:4:5:6:1.2.3.4]",
  "[1:2:3:4:5:6:7:1.2.3.4]", "[a:b]", "[:a]", "[a::b:]", "[::%31]", "[ ::1]", "[::１]", "[]", "[1]",
  "[1:0:0:2::3:0]", "[0:0:1:0:0:0:0:1]", "[12345::]", "[g::]", "[::ffff:256.0.0.1]"];
const forbidden = [" ", "<", ">", "^", "|", "%", "\x7f", "\x01", "\x1f", "ａ＜b", "a／b", "a＃b", "a＼b",
  "a﹫b", "a＾b", "a｜b", "a％b", "a　b", "a" + cp(0x2028) + "b", "a\u00a0b", "a﹪b"];

// Punycode labels: valid ones made here, broken ones written by hand.
const punySources = ["bücher", "münchen", "faß", "ß", "ς", "日本", "😀", "☕", "€", "א", "עברית", "مثال", "ü-",
  "-ü", "üb--c", "ẞ", "e" + cp(0x301), cp(0x301) + "a", "a" + cp(0x200d) + "b", "aא", "ü", "a b", "a.b",
  "Ü", "xn--ü", "ab--ü", "ü" + "a".repeat(60), "ـ", "ⓐ", "™", cp(0x10a0), cp(0x3164) + "a", "ab", "abc-", "a1"];
const punyValid = punySources.map((s) => "xn--" + punycode.encode(s));
const punyBroken = ["xn--kvakvav", "xn--a", "xn--", "xn---", "xn--abc-", "xn--xn---epa", "xn--zz", "xn--99999999999",
  "xn--ls8h-", "xn--ss-", "xn--a-ecp", "XN--BCHER-KVA", "Xn--bcher-kva", "xN--bcher-kva", "xn--bcher-kvaa",
  "xn--bcher--kva", "xn--BCHER-KVA", "xn--0", "xn--9", "xn--zca", "xn--zca-", "xn--ü", "xn--bcher-kva" + cp(0xfc),
  "xn--a-" , "xn--a--", "xn--ab-", "xn--ab-00", "xn--ab-zzzzzzzzzzzz", "xn--55555555555555", "xn--1ug", "xn--1ch",
  "xn--53h-", "xn--hxa", "xn--3xa", "xn--4ca", "ｘｎ--ü", "ｘｎ--bcher-kva", "XN--xn---epa", "x%6E--bcher-kva",
  "xn--ab--ecp"];

const longLabels = ["a".repeat(63), "a".repeat(64), "ü" + "a".repeat(60), "ü".repeat(40), "x".repeat(200),
  "日".repeat(30), "a-".repeat(40)];

const pools = [ascii, ascii, ascii, letters, letters, hyphened, symbols, sharpS, newerTable, rtl, rtl,
  joiners, numbers, numbers, punyValid, punyBroken, longLabels, forbidden];
const separators = [".", ".", ".", ".", "。", "．", "｡"];
const schemes = ["http", "http", "https", "HTTPS", "ws", "wss", "ftp", "file", "foo", "sc"];

// ---- the pieces of a URL
function randomCase(s) {
  return [...s].map((c) => (chance(0.3) ? (chance(0.5) ? c.toUpperCase() : c.toLowerCase()) : c)).join("");
}

function percentEncode(s, p) {
  let out = "";
  for (const c of s) {
    if (chance(p)) {
      for (const b of Buffer.from(c, "utf8")) out += "%" + b.toString(16).padStart(2, "0").toUpperCase();
    } else {
      out += c;
    }
  }
  return out;
}

function randomHost() {
  if (chance(0.04)) return pick(ipv6);
  const count = 1 + int(chance(0.3) ? 5 : 3);
  let host = "";
  for (let i = 0; i < count; ++i) {
    if (i > 0) host += pick(separators);
    let label = pick(pick(pools));
    if (chance(0.1)) label = randomCase(label);
    host += label;
  }
  if (chance(0.08)) host += pick(separators);
  if (chance(0.03)) host = pick(separators) + host;
  if (chance(0.12)) host = percentEncode(host, 0.3);
  if (chance(0.02)) host += pick(["%FF", "%C3", "%E3%80%82", "%2E", "%2e", "%00", "%25", "%zz", "%", "%C3%BC"]);
  return host;
}

function randomUrl() {
  const scheme = pick(schemes);
  let url = scheme + ":" + (chance(0.95) ? "//" : "");
  if (chance(0.05)) url += pick(["user@", "user:pass@", ":@", "ü:ü@"]);
  url += randomHost();
  if (chance(0.15)) url += pick([":8080", ":80", ":443", ":", ":0", ":65536", ":x"]);
  url += pick(["/", "/", "", "/p", "/p?q#f", "?q", "#f", "\\p"]);
  return url;
}

// ---- the corpus: every pool's entries once under http, then random URLs
const fixed = [];
for (const pool of [ascii, letters, hyphened, symbols, sharpS, newerTable, later, rtl, joiners, numbers, ipv6,
  forbidden, punyValid, punyBroken, longLabels]) {
  for (const label of pool) fixed.push("http://" + label + "/");
}
// Bidi across labels: a right-to-left label next to each kind of left-to-right or numeric label.
for (const r of ["א", "مثال", "١٢٣", "xn--4db"]) {
  for (const l of ["a", "1a", "a1", "1", "-a", "a-", "ü", "1ü", "日本", "xn--bcher-kva", "0x1", "a" + cp(0x300)]) {
    fixed.push(`http://${r}.${l}/`, `http://${l}.${r}/`, `http://${l}。${r}/`);
  }
}
// Ends in a number, through the full stops that mapping makes.
for (const n of ["1.2.3.4", "1。2。3。4", "1．2．3．4", "１．２．３．４", "a.1", "a｡1", "1.a", "ü.1", "ü.0x1",
  "ü.09", "ü.1.", "ü.1..", "a.0x", "xn--bcher-kva.1", "ü。１２７"]) {
  fixed.push(`http://${n}/`);
}
// Percent-encoded hosts.
for (const h of ["b%C3%BCcher.de", "%E2%98%95.com", "a%E3%80%82b", "%31%32%37.0.0.1", "ex%41mple.com", "%FF.com",
  "a%2Eb", "a%00b", "a%25b", "%F0%9F%98%80", "%E1%BA%9E", "xn--%62cher-kva", "%D7%90.1", "%2D%C3%BC",
  "a%ZZb", "%", "%C3"]) {
  fixed.push(`http://${h}/`);
}
// Code points beyond the Basic Multilingual Plane in the user name: the reference parser's
// user-name step reads them wrongly (compare.js).
fixed.push("http://u" + cp(0x1f600) + "ser:pass@host/", "http://user:p" + cp(0x1f600) + "ss@host/");
// Lengths: a long domain of short labels and of long ones.
fixed.push("http://" + Array(130).fill("a").join(".") + "/", "http://" + Array(10).fill("ü".repeat(30)).join(".") + "/",
  "http://" + "ü".repeat(300) + "/", "http://" + Array(5).fill("a".repeat(63)).join(".") + "./");
// Other schemes with an international host: opaque hosts stay percent-encoded, file hosts go through it.
for (const h of ["bücher.de", "-ü", "☕", "ẞ", "xn--kvakvav", "localhost", "LOCALHOST", "ｌｏｃａｌｈｏｓｔ"]) {
  fixed.push(`file://${h}/p`, `foo://${h}/p`, `wss://${h}:443/`);
}

const corpus = new Set(fixed);
while (corpus.size < fixed.length + 3500) corpus.add(randomUrl());

const lines = [...corpus];
// No line breaks (they would split a URL), no U+0000 (git would take the file for binary data).
for (const line of lines) {
  if (/[\r\n\0]/.test(line)) throw new Error("a corpus URL holds a line break or U+0000: " + JSON.stringify(line));
}
fs.writeFileSync(path.join(__dirname, "corpus.txt"), lines.join("\n") + "\n");
console.log(`corpus.txt: ${lines.length} URLs`);
