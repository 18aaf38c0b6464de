// Transcribes files through the speech server with the official OpenAI
// client and prints one JSON line per file: {"file", "text"} or, when the
// call fails, {"file", "status", "error"}.
// Usage: node openai_transcribe.mjs <base URL, e.g. http://127.0.0.1:PORT/v1> <language> <file>...
import fs from "node:fs";
import OpenAI from "openai";

const [baseURL, language, ...files] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "test-key", maxRetries: 0, timeout: 60000 });

for (const file of files) {
  try {
    const result = await client.audio.transcriptions.create({
      file: fs.createReadStream(file),
      model: "whisper-1",
      language,
    });
    console.log(JSON.stringify({ file, text: result.text }));
  } catch (error) {
    console.log(JSON.stringify({ file, status: error.status ?? null, error: String(error.message ?? error) }));
  }
}
