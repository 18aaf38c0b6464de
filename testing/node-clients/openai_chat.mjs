// Asks the speech server for a chat completion with the official OpenAI
// client, streamed and then whole, and prints what arrived as JSON lines:
//   {"delta": text, "ms": milliseconds since the request}  one per streamed token
//   {"whole": text}                                         the non-streamed answer
// Usage: node openai_chat.mjs <base URL, e.g. http://127.0.0.1:PORT/v1> <model>
import OpenAI from "openai";

const [baseURL, model] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "test-key", maxRetries: 0, timeout: 30000 });
const messages = [{ role: "user", content: "Hallo" }];

const start = performance.now();
const stream = await client.chat.completions.create({ model, messages, stream: true });
for await (const chunk of stream) {
  const delta = chunk.choices[0]?.delta?.content;
  if (delta) console.log(JSON.stringify({ delta, ms: performance.now() - start }));
}
const whole = await client.chat.completions.create({ model, messages });
console.log(JSON.stringify({ whole: whole.choices[0].message.content }));
