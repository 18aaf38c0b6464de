// Streams a 24 kHz PCM16 file to the realtime WebSocket with the `ws` client
// in 20 ms chunks and prints every server event as one JSON line; ends after
// <turns> completed transcripts (or 60 s).
// Usage: node realtime_ws.mjs <ws://127.0.0.1:PORT/v1/realtime> <file.raw> <turns>
import fs from "node:fs";
import WebSocket from "ws";

const [url, file, turns] = process.argv.slice(2);
const pcm = fs.readFileSync(file);
const socket = new WebSocket(url);
let completed = 0;
const timer = setTimeout(() => {
  console.log(JSON.stringify({ type: "client.timeout" }));
  process.exit(2);
}, 60000);

socket.on("message", (data, isBinary) => {
  console.log(isBinary ? JSON.stringify({ type: "client.binary" }) : data.toString());
  const event = isBinary ? {} : JSON.parse(data.toString());
  if (event.type === "session.created") {
    socket.send(JSON.stringify({ type: "session.update", session: { audio: { input: { format: { rate: 24000 } } } } }));
  } else if (event.type === "session.updated") {
    socket.send("not json");
    for (let at = 0; at < pcm.length; at += 960) {
      socket.send(JSON.stringify({ type: "input_audio_buffer.append", audio: pcm.subarray(at, at + 960).toString("base64") }));
    }
  } else if (event.type === "conversation.item.input_audio_transcription.completed" && ++completed >= Number(turns)) {
    clearTimeout(timer);
    socket.close(1000);
  }
});
socket.on("error", (error) => {
  console.log(JSON.stringify({ type: "client.error", message: String(error.message ?? error) }));
  process.exit(1);
});
