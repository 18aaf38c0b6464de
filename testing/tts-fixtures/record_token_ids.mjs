// Records the reference token ids of the tokenizer fixture with the npm
// package @huggingface/tokenizers, so the tests compare against an
// independent implementation without needing npm themselves.
//
//   make-tts-fixture --seed 1 --kind tokenizer --out DIR
//   npm install @huggingface/tokenizers
//   node record_token_ids.mjs DIR > recorded_token_ids.json
import { readFileSync } from "node:fs";
import { Tokenizer } from "@huggingface/tokenizers";

const TEXTS = [
  "Grüße aus Köln, Straße 12.",
  "Ihr Termin ist am 03.11.2025 um 9:30 Uhr.",
  "Das ist's, geht's dir gut? I'll call, we'd see, you're 'Sie'.",
  "Bitte   warten Sie    kurz.",
  "Erste Zeile\nZweite Zeile\n\nEnde\n",
  "<|im_start|>assistant\n",
  "<|im_start|>user\nWann ist die Praxis geöffnet?<|im_end|>\n",
  "Termin<tts_pad>vereinbaren",
  "Mu\u0308ller und Mu\u0308nchen",
  "ÄÖÜ äöü ß ẞ",
  "Hallo\tWelt\r\nTschüss",
  "  führende und folgende Leerzeichen  ",
  "Danke 🙂 – bis bald…",
  "1234567 Euro",
  "",
];

const dir = process.argv[2];
const load = (form) => new Tokenizer(JSON.parse(readFileSync(`${dir}/${form}/tokenizer.json`, "utf8")), {});
const qwen = load("tokenizer-json");
const orpheus = load("orpheus");
const cases = TEXTS.map((text) => ({
  text,
  qwen: qwen.encode(text).ids,
  orpheus: orpheus.encode(text).ids,
}));
// Run from the folder that holds node_modules.
const version = JSON.parse(readFileSync("node_modules/@huggingface/tokenizers/package.json", "utf8")).version;
// One case per line, so a re-recording shows as a readable diff.
process.stdout.write(`{"generator": "@huggingface/tokenizers ${version}", "cases": [\n`);
process.stdout.write(cases.map((c) => JSON.stringify(c)).join(",\n"));
process.stdout.write("\n]}\n");
