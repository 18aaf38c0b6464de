// Drives the voice bot's speech-output routes of a running backend the way
// the desktop app does, with a real HTTP client, and prints one JSON line
// per check: {"check": name, "ok": true|false, ...}. Exits 1 when any check
// failed.
//
// Usage: node voice_routes.mjs <backend URL, e.g. http://127.0.0.1:PORT>
//                              <preview folder> <installed model id> <model id to download>
import { request } from "undici";
import { readFileSync, readdirSync, statSync, existsSync } from "node:fs";
import { join } from "node:path";

const [base, previewFolder, installed, downloadable] = process.argv.slice(2);
const api = `${base}/api/voicebot`;
const previewText = "Hallo aus dem Ende-zu-Ende-Test.";
const profile = { ttsModel: installed, ttsPreviewText: previewText, ttsSpeaker: "de_female_1" };
let failed = false;

function report(check, ok, extra = {}) {
  if (!ok) failed = true;
  console.log(JSON.stringify({ check, ok, ...extra }));
}

async function call(method, path, body, headers = {}) {
  const sent = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
  const res = await request(`${api}${path}`, {
    method,
    body: sent,
    headers: { ...(sent === undefined ? {} : { "content-type": "application/json" }), ...headers },
    headersTimeout: 120000,
    bodyTimeout: 120000,
  });
  const bytes = Buffer.from(await res.body.arrayBuffer());
  const type = String(res.headers["content-type"] ?? "");
  let json = null;
  if (type.startsWith("application/json")) json = JSON.parse(bytes.toString("utf8"));
  return { status: res.statusCode, type, bytes, json };
}

async function poll(what, limitMs, step) {
  const end = Date.now() + limitMs;
  for (;;) {
    const result = await step();
    if (result) return result;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The fmt chunk of a WAV file: channels, bits per sample, rate.
function wavFormat(bytes) {
  if (bytes.length < 44 || bytes.toString("ascii", 0, 4) !== "RIFF" || bytes.toString("ascii", 8, 12) !== "WAVE") {
    return null;
  }
  return { channels: bytes.readUInt16LE(22), rate: bytes.readUInt32LE(24), bits: bytes.readUInt16LE(34) };
}

// What a refused request must leave alone: library.json, the preview
// folder's files and the states of the profile's previews.
async function snapshot() {
  const files = {};
  if (existsSync(previewFolder)) {
    for (const name of readdirSync(previewFolder).sort()) {
      const st = statSync(join(previewFolder, name));
      files[name] = `${st.size}:${st.mtimeMs}`;
    }
  }
  const library = existsSync(join(previewFolder, "library.json"))
    ? readFileSync(join(previewFolder, "library.json"), "utf8")
    : null;
  const states = (await call("POST", "/tts/previews/status", profile)).json;
  return JSON.stringify({ files, library, states });
}

try {
  // 1. The library takes the profile and prepares its previews.
  let r = await call("POST", "/tts/library", profile);
  report("library scheduled", r.status === 200 && r.json?.status === "scheduled", { status: r.status, body: r.json });

  const voices = (await call("POST", "/tts/voices", profile)).json?.voices ?? [];
  report("voices listed", voices.length > 0, { voices });
  const last = voices[voices.length - 1];

  // 2. A preview not stored yet answers 202 with its state; fetching never queues.
  r = await call("POST", "/tts/preview", { modelId: installed, speaker: last, config: profile });
  report("preview before it is ready: 202", r.status === 202 && ["missing", "queued", "generating"].includes(r.json?.state), {
    status: r.status,
    body: r.json,
  });

  const states = await poll("every preview ready", 600000, async () => {
    const s = await call("POST", "/tts/previews/status", profile);
    if (s.status !== 200) throw new Error(`status ${s.status}`);
    if (s.json.previews.some((p) => p.state === "error")) throw new Error(JSON.stringify(s.json));
    return s.json.previews.every((p) => p.state === "ready") ? s.json.previews : null;
  });
  report("every voice ready", states.length === voices.length, { voices: states.length });

  // 3. The stored preview: byte for byte at speed 1.0, shorter at 1.2.
  r = await call("POST", "/tts/preview", { modelId: installed, speaker: last, config: profile });
  const format = wavFormat(r.bytes);
  const stored = readdirSync(previewFolder)
    .filter((n) => n.endsWith(".wav"))
    .some((n) => readFileSync(join(previewFolder, n)).equals(r.bytes));
  report("preview after it is ready: 200 audio/wav", r.status === 200 && r.type === "audio/wav", { status: r.status });
  report("preview is mono 16-bit", format?.channels === 1 && format?.bits === 16, { format });
  report("preview at 1.0 is the stored file", stored);
  const faster = await call("POST", "/tts/preview", { modelId: installed, speaker: last, config: { ...profile, ttsSpeed: 1.2 } });
  report("preview at 1.2 is shorter, same rate", faster.status === 200 && faster.bytes.length < r.bytes.length &&
    wavFormat(faster.bytes)?.rate === format?.rate, { bytes: [r.bytes.length, faster.bytes.length] });

  // 4. Speaking a text for the app.
  const spoken = await call("POST", "/tts/synthesize", { text: "Guten Tag.", config: profile });
  const spokenFormat = wavFormat(spoken.bytes);
  report("synthesis: 200 mono 16-bit WAV", spoken.status === 200 && spoken.type === "audio/wav" &&
    spokenFormat?.channels === 1 && spokenFormat?.bits === 16, { status: spoken.status, format: spokenFormat });

  // 5. Refused requests leave everything as it was.
  const before = await snapshot();
  const refused = [
    ["POST", "/tts/preview", { modelId: installed }, 422],
    ["POST", "/download_tts", { ttsModel: installed }, 422],
    ["POST", "/tts/library", { ...profile, ttsPreviewText: "" }, 422],
    ["POST", "/tts/library", { ...profile, ttsPreviewText: "   " }, 400],
    ["POST", "/tts/library", "{\"ttsModel\": ", 422],
    ["POST", "/tts/library", { ...profile, ttsSpeed: "schnell" }, 422],
    ["POST", "/tts/preview", { modelId: installed, speaker: "hans", config: profile }, 400],
    ["POST", "/tts/preview", { modelId: "nobody/nothing", speaker: last, config: profile }, 400],
    ["POST", "/tts/previews/prepare", { ...profile, ttsModel: "nobody/nothing" }, 400],
    ["POST", "/tts/previews/prepare?retry=vielleicht", profile, 422],
    ["POST", "/tts/previews/status", { ...profile, ttsModel: "nobody/nothing" }, 400],
    ["POST", "/download_tts", { modelId: "nobody/nothing" }, 400],
    ["POST", "/download_tts", { modelId: downloadable, ttsModelPaths: { [downloadable]: "relativ/ordner" } }, 400],
    ["POST", "/tts/synthesize", { text: " \n ", config: profile }, 400],
    ["POST", "/tts/voices", { ...profile, ttsModel: "nobody/nothing" }, 400],
    ["POST", "/tts/library", profile, 403, { origin: "http://evil.example" }],
  ];
  for (const [method, path, body, expected, headers] of refused) {
    r = await call(method, path, body, headers);
    report(`refused ${path} -> ${expected}`, r.status === expected, { status: r.status, body: r.json });
  }
  const after = await snapshot();
  report("refused requests changed nothing", before === after, before === after ? {} : { before, after });

  // 6. Two downloads at once: one starts, the other is refused.
  const pair = await Promise.all([
    call("POST", "/download_tts", { modelId: downloadable }),
    call("POST", "/download_tts", { modelId: downloadable }),
  ]);
  const codes = pair.map((p) => p.status).sort();
  report("two downloads at once: 200 and 409", codes[0] === 200 && codes[1] === 409, {
    answers: pair.map((p) => [p.status, p.json]),
  });
  const busy = pair.find((p) => p.status === 409);
  report("409 detail", busy?.json?.detail === "Ein Modell-Download läuft bereits.", { body: busy?.json });
  const model = await poll("the downloaded model installed", 120000, async () => {
    const m = (await call("GET", "/tts/models")).json.models.find((x) => x.id === downloadable);
    return m?.installed ? m : null;
  });
  report("downloaded model installed", model.installed === true && model.path !== null, { model });
  const queued = await poll("the downloaded model's previews queued", 120000, async () => {
    const s = (await call("POST", "/tts/previews/status", { ...profile, ttsModel: downloadable })).json.previews;
    return s.every((p) => ["queued", "generating", "ready"].includes(p.state)) ? s : null;
  });
  report("downloaded model's previews queued", queued.length > 0, { states: [...new Set(queued.map((p) => p.state))] });

  // 7. A foreign Origin is refused on every route.
  const routes = [
    ["POST", "/start"], ["POST", "/stop"], ["GET", "/status"], ["POST", "/download_tts"],
    ["POST", "/tts/preview"], ["POST", "/tts/synthesize"], ["POST", "/tts/voices"],
    ["POST", "/tts/previews/prepare"], ["GET", "/tts/models"], ["POST", "/tts/models"],
    ["POST", "/tts/library"], ["POST", "/tts/previews/status"], ["POST", "/caldav/test"],
    ["POST", "/caldav/sync"], ["GET", "/logs"],
  ];
  const foreign = [];
  for (const [method, path] of routes) {
    r = await call(method, path, method === "POST" ? {} : undefined, { origin: "https://praxis.example" });
    if (r.status !== 403 || r.json?.detail !== "Fremde Herkunft (Origin) abgelehnt.") foreign.push([path, r.status]);
  }
  report("foreign Origin: 403 on every route", foreign.length === 0, { wrong: foreign });
} catch (e) {
  report("run", false, { error: String(e?.stack ?? e) });
}
process.exit(failed ? 1 : 0);
