// Transcription without outside programs: language and transcript clean-up,
// the multipart body to the whisper server, its reply, the PCM16 → WAV path
// with the resampler, the upload's file ending and the form parser.
#include "speech_server/config.h"
#include "speech_server/multipart_form.h"
#include "speech_server/transcription.h"
#include "speech_server/transcription_routes.h"
#include "speech_server/whisper_request.h"

#include "orvane/testing/isolated_home.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace orvane::speech_server {
namespace {

using orvane::testing::IsolatedHomeTest;
using Opt = std::optional<std::string>;

// With no variables given, the loader's defaults apply; the language rows below rely on "de" being
// the default.
ServerConfig config_with(test::EnvMap env = {}) { return load_server_config(test::env_of(std::move(env))); }

// Copies the samples in the machine's byte order, which matches the little-endian order of WAV
// data on a little-endian host.
std::string pcm(const std::vector<std::int16_t>& samples) {
    std::string out(samples.size() * 2, '\0');
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// Expects a WAV with the plain 44-byte header. An empty string must not be passed, because size()
// - 44 is unsigned and would wrap to a huge length.
std::vector<std::int16_t> wav_samples(const std::string& wav) {
    std::vector<std::int16_t> out((wav.size() - 44) / 2);
    std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
    return out;
}

// memcpy is used because the offset need not be aligned for a 32-bit load.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The fixed text for a call that did not throw makes a missing exception fail the comparison and
// show up plainly in the output.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(WhisperRequest, LanguageNormalisation) {
    const ServerConfig de = config_with();
    const ServerConfig none = config_with({{"WHISPER_LANGUAGE", " "}});
    const ServerConfig upper = config_with({{"WHISPER_LANGUAGE", "EN"}});
    struct Row {
        const ServerConfig* config;
        Opt in;
        Opt out;
    };
    // An absent or empty language falls back to the configured one, which keeps its case: "EN"
    // stays "EN". A given language is trimmed and lower-cased, so " En\t" becomes "en". "auto" or
    // blanks alone mean no fixed language, even though "de" is configured, and a configured blank
    // counts as none too.
    const Row rows[] = {
        {&de, std::nullopt, "de"}, {&de, "", "de"},           {&de, " AUTO ", std::nullopt}, {&de, "FR", "fr"},
        {&de, "   ", std::nullopt}, {&none, std::nullopt, std::nullopt}, {&upper, "", "EN"},  {&de, " En\t", "en"},
    };
    for (const Row& r : rows) EXPECT_EQ(normalize_language(*r.config, r.in), r.out) << r.in.value_or("<null>");
}

TEST(WhisperRequest, TranscriptTextCleanUp) {
    // Runs of white space shrink to one blank, including the three-byte ideographic space in the
    // last row. The blank-audio marker vanishes when it is the whole text, but two of them stay.
    // The literals are split because a hex escape swallows following hex digits: "\x9f" directly
    // followed by "e" would be read as one escape.
    const std::pair<std::string, std::string> rows[] = {
        {"  Hallo\nWelt  wie\tgeht\r es ", "Hallo Welt wie geht es"},
        {"\n [BLANK_AUDIO]  ", ""},
        {"[BLANK_AUDIO] [BLANK_AUDIO]", "[BLANK_AUDIO] [BLANK_AUDIO]"},
        {"", ""},
        {"gr\xc3\xbc\xc3\x9f" "e\xe3\x80\x80" "dich", "gr\xc3\xbc\xc3\x9f" "e dich"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(normalize_transcript_text(in), out) << in;
}

TEST(WhisperRequest, MultipartBodyByteForByte) {
    // The head ends where the audio begins and the tail starts with the line break after it, so
    // the audio can be sent between them without being copied. No language is sent as "auto", and
    // an empty prompt leaves its field out.
    const MultipartEnvelope plain = multipart_envelope(std::nullopt, "", "B");
    EXPECT_EQ(plain.head + "WAV" + plain.tail,
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n"
              "WAV\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nauto\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json\r\n"
              "--B--\r\n");
    // A prompt goes between language and response format, with its UTF-8 bytes unescaped.
    const MultipartEnvelope prompted = multipart_envelope("de", "Praxis M\xc3\xbcller", "B");
    EXPECT_EQ(prompted.tail,
              "\r\n--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nPraxis M\xc3\xbcller\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json\r\n--B--\r\n");

    // The default boundary: "----Quorvel" and thirteen digits of milliseconds.
    const MultipartBody whole = build_multipart_body("RIFF", "", std::nullopt);
    ASSERT_EQ(whole.boundary.size(), 11u + 13u);
    EXPECT_TRUE(whole.boundary.starts_with("----Quorvel"));
    EXPECT_EQ(whole.boundary.find_first_not_of("0123456789", 11), std::string::npos);
    // The generated boundary depends on the time and cannot be predicted, so the expected body is
    // built from the one just received.
    const MultipartEnvelope same = multipart_envelope("", std::nullopt, whole.boundary);
    EXPECT_EQ(whole.body, same.head + "RIFF" + same.tail);
}

TEST(WhisperRequest, ReplyParsing) {
    // An empty list of segments is a valid answer with nothing said, not an error.
    EXPECT_EQ(transcript_from_reply(200, R"({"segments": []})"), "");
    // The segments decide and the top-level text "x" is ignored: " Guten" and " Tag " join to "
    // Guten Tag ", which the clean-up trims.
    EXPECT_EQ(transcript_from_reply(200, R"({"text": "x", "segments": [{"text": " Guten"}, {"text": " Tag "}]})"), "Guten Tag");
    EXPECT_EQ(transcript_from_reply(200, R"({"segments": [{"text": " [BLANK_AUDIO]"}]})"), "");

    // A text without segments is refused, and the message quotes the body in full.
    const std::string text_only = R"({"text": "Hallo"})";
    EXPECT_EQ(error_of([&] { transcript_from_reply(200, text_only); }), "Unexpected whisper-server response: " + text_only);
    EXPECT_TRUE(error_of([] { transcript_from_reply(200, R"({"segments": [{"text": 7}]})"); })
                    .starts_with("Unexpected whisper-server response: "));
    EXPECT_TRUE(error_of([] { transcript_from_reply(200, R"({"segments": {"text": "a"}})"); })
                    .starts_with("Unexpected whisper-server response: "));
    EXPECT_TRUE(error_of([] { transcript_from_reply(200, R"([{"text": "a"}])"); }).starts_with("Unexpected whisper-server response: "));
    // A body that is not JSON at all surfaces as the JSON library's own exception, not as the
    // message checked above.
    EXPECT_THROW(transcript_from_reply(200, "<html>"), Json::parse_error);

    // The excerpt counts characters of the decoded body, invalid bytes as U+FFFD.
    std::string long_body = "\xff";
    // One invalid byte and 1999 two-byte letters make 2000 characters in 3999 bytes, so a limit
    // counted in bytes gives a different excerpt from one counted in characters.
    for (int i = 0; i < 1999; ++i) long_body += "\xc3\xa4";
    std::string expected = "whisper-server returned 500: \xef\xbf\xbd";
    // The replacement character plus 499 letters are the 500 characters that the excerpt keeps. A
    // cut at 500 bytes would end inside a letter.
    for (int i = 0; i < 499; ++i) expected += "\xc3\xa4";
    EXPECT_EQ(error_of([&] { transcript_from_reply(500, long_body); }), expected);
    // 201 is refused as well, although it is a success status.
    EXPECT_EQ(error_of([] { transcript_from_reply(201, "{}"); }), "whisper-server returned 201: {}");
}

TEST(PcmTranscription, WavHeaderAndPassThroughAt16k) {
    std::vector<std::int16_t> samples(320);
    // The sum is unsigned and wraps while i * 97 is below 16000; the cast brings back the negative
    // value. The samples run from -16000 to 14943, so both signs occur and none overflows.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 97 - 16000);
    const std::string data = pcm(samples);
    const std::string wav = pcm16_to_wav_bytes(data, 16000);
    ASSERT_EQ(wav.size(), 44u + 640u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first eight bytes of the file: 684 - 8 = 676.
    EXPECT_EQ(le32(wav, 4), 36u + 640u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    const unsigned char fmt[] = {16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0, 2, 0, 16, 0};
    EXPECT_EQ(wav.substr(16, 20), std::string(reinterpret_cast<const char*>(fmt), sizeof fmt));
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 40), 640u);
    // At 16 kHz the bytes must pass through untouched. A trip through float would scale them by
    // 32767/32768 and turn 20000 into 19999.
    EXPECT_EQ(wav.substr(44), data);

    // No audio gives an empty string, not a header with zero samples. The next two lines refuse
    // half a sample and a rate of zero.
    EXPECT_EQ(pcm16_to_wav_bytes("", 8000), "");
    EXPECT_THROW(pcm16_to_wav_bytes("abc", 16000), std::invalid_argument);
    EXPECT_THROW(pcm16_to_wav_bytes("ab", 0), std::invalid_argument);
}

TEST(PcmTranscription, ResampledCountsValuesAndFullScaleEdge) {
    // Reference values from the documented float32 positions and double
    // interpolation, scaled by 32767 and rounded half to even.
    const std::vector<std::int16_t> five = {1000, -2000, 32767, -32768, 5};
    const std::vector<std::int16_t> seven = {1000, -2000, 32767, -32768, 5, 77, -9};
    struct Row {
        std::vector<std::int16_t> in;
        int rate;
        std::vector<std::int16_t> out;
    };
    // First and last output sit on the first and last input, with the rest spaced evenly between.
    // Seven samples at 24 kHz give 4.67, rounded to 5, at steps of 6 / 4 = 1.5: position 1.5 lies
    // midway between -2000 and 32767 and gives 15383, position 4.5 gives 41. One sample at 44.1
    // kHz would round to none, yet one is kept. Full scale -32768 becomes -32767.
    const Row rows[] = {
        {five, 8000, {1000, -333, -1667, 9589, 25040, 18203, -10923, -29126, -14560, 5}},
        {seven, 24000, {1000, 15383, -32767, 41, -9}},
        {seven, 48000, {1000, -9}},
        {{3}, 44100, {3}},
        {{-32768, 32767}, 8000, {-32767, -10923, 10922, 32766}},
    };
    for (const Row& r : rows) EXPECT_EQ(wav_samples(pcm16_to_wav_bytes(pcm(r.in), r.rate)), r.out) << r.rate;

    // One second at each telephone and synthesis rate is 16000 samples; 160
    // samples at 8 kHz are 320, first and last scaled by 32767/32768.
    for (const int rate : {8000, 24000, 48000}) {
        // Each input has as many samples as its rate, hence one second; 16000 output samples take
        // 32000 bytes after the header.
        EXPECT_EQ(pcm16_to_wav_bytes(pcm(std::vector<std::int16_t>(static_cast<std::size_t>(rate), 1200)), rate).size(), 44u + 32000u);
    }
    std::vector<std::int16_t> ramp(160);
    // The index is cast to int so that the subtraction can go negative: the ramp falls from 20000
    // to 20000 - 250 × 159 = -19750.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(20000 - 250 * static_cast<int>(i));
    const auto out = wav_samples(pcm16_to_wav_bytes(pcm(ramp), 8000));
    ASSERT_EQ(out.size(), 320u);
    EXPECT_EQ(out.front(), 19999);  // 20000 × 32767 / 32768 = 19999.39
    EXPECT_EQ(out.back(), -19749);  // -19750 × 32767 / 32768 = -19749.40
}

// Audio held in blocks gives the WAV of the joined bytes, also where a
// sample straddles two blocks and where the interpolation steps back over a
// block's start.
TEST(PcmTranscription, PiecesGiveTheWavOfTheJoinedBytes) {
    std::vector<std::int16_t> samples(999);
    // The large stride modulo 65536 scatters neighbouring samples over the 16-bit range, so a byte
    // taken from the wrong block changes the result visibly.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
    const std::string joined = pcm(samples);
    // Cuts are rising byte offsets into 1998 bytes. {1} splits the first sample, the repeated 4
    // makes an empty piece in the middle, and {0, 0, 1997} starts with two empty pieces and leaves
    // a single byte at the end.
    for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{{}, {1}, {3, 4, 4, 700}, {0, 0, 1997}}) {
        std::vector<std::string_view> pieces;
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            pieces.push_back(std::string_view(joined).substr(from, cut - from));
            from = cut;
        }
        pieces.push_back(std::string_view(joined).substr(from));
        // The rates cover doubling, an uneven ratio, the pass-through, and shrinking up to a step
        // of about twelve input samples per output sample at 192 kHz.
        for (const int rate : {8000, 11025, 16000, 24000, 192000}) {
            EXPECT_EQ(pcm16_to_wav_bytes(pieces, rate), pcm16_to_wav_bytes(joined, rate)) << rate << " in " << pieces.size();
        }
    }
    // The length check applies to the sum, here three bytes. Pieces of odd length are fine as long
    // as the total is even, as the cuts above show.
    const std::string_view odd[] = {"a", "bc"};
    EXPECT_THROW(pcm16_to_wav_bytes(odd, 16000), std::invalid_argument);
}

TEST(PcmTranscription, ResamplerLengthsAndIdentity) {
    std::vector<float> in = {0.25f, -0.5f, 0.75f};
    // Taken before the move, since in is not to be used afterwards. Moving a vector hands over its
    // buffer, so an equal address proves that nothing was copied.
    const float* data = in.data();
    const std::vector<float> same = resample_linear(std::move(in), 16000, 16000);
    EXPECT_EQ(same.data(), data);  // the very input, not a copy
    EXPECT_EQ(resample_linear({0.1f, 0.2f, 0.3f}, 32000, 16000).size(), 2u);             // 1.5 → 2
    EXPECT_EQ(resample_linear({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 32000, 16000).size(), 2u);  // 2.5 → 2
    // With a single input sample there is nothing to interpolate towards, so it is repeated.
    EXPECT_EQ(resample_linear({0.5f}, 8000, 16000), (std::vector<float>{0.5f, 0.5f}));
    // 1 × 16000 / 48000 rounds to 0, but input that is not empty keeps at least one sample. The
    // empty input in the next line stays empty.
    EXPECT_EQ(resample_linear({0.5f}, 48000, 16000), std::vector<float>{0.5f});
    EXPECT_TRUE(resample_linear({}, 8000, 16000).empty());
}

TEST(PcmTranscription, EmptyBufferNeedsNoEngineAndOddBufferIsRefused) {
    const ServerConfig config = config_with();
    WhisperEngine engine;  // an engine that cannot start: ensure_engine_ready throws
    const Transcriber t(config, engine);
    // An empty buffer returns before the engine is needed, otherwise this engine would make the
    // call throw. The odd buffer is refused for its length, and only the valid two bytes in the
    // last line need a working engine.
    EXPECT_EQ(t.transcribe_pcm16("", 8000, "de", "", nullptr), "");
    EXPECT_THROW(t.transcribe_pcm16("abc", 16000, "de", "", nullptr), std::invalid_argument);
    EXPECT_ANY_THROW(t.transcribe_pcm16("ab", 16000, "de", "", nullptr));
}

TEST(UploadRoutes, FileEndingFromTheUploadName) {
    // The ending starts at the last dot of the last path component, provided that dot is neither
    // its first nor its last character: ".hidden" and "trailing." have none, while "..m4a" has its
    // last dot in second place and gives ".m4a". A slash at the end is ignored, a dot in a folder
    // name does not count, and case is kept. Without an ending the result is ".webm".
    const std::pair<Opt, std::string> rows[] = {
        {"dictation.MP3", ".MP3"}, {"archive.tar.gz", ".gz"}, {"memo", ".webm"},      {".hidden", ".webm"},
        {std::nullopt, ".webm"},   {"", ".webm"},             {"dir.x/name", ".webm"}, {"a/b.ogg/", ".ogg"},
        {"trailing.", ".webm"},    {"..m4a", ".m4a"},
    };
    for (const auto& [name, suffix] : rows) EXPECT_EQ(upload_suffix(name), suffix) << name.value_or("<null>");
}

TEST(UploadErrors, TemporaryPathsAreLeftOutOfTheReply) {
    // One folder is given without a closing slash and one with it, and both forms have to match.
    const std::vector<std::string> folders{"/tmp", "/var/tmp/hubrin-uploads-1-ab/"};
    // The replacement covers the path up to the quote, colon or blank that ends it, so the
    // surrounding message stays readable. The bare folder in "in /tmp:" is replaced too.
    const std::pair<std::string, std::string> rows[] = {
        {"Command '['ffmpeg', '-i', '/tmp/tmpA1b2C3.mp3', '/tmp/tmpX.wav']' returned non-zero exit status 1",
         "Command '['ffmpeg', '-i', '<temporary file>', '<temporary file>']' returned non-zero exit status 1"},
        {"Cannot create a temporary file in /tmp: No space left on device",
         "Cannot create a temporary file in <temporary file>: No space left on device"},
        {"read /var/tmp/hubrin-uploads-1-ab/body-7-0 failed", "read <temporary file> failed"},
        // Other places, and names that only begin like the folder, stay.
        {"[Errno 2] No such file or directory: '/opt/no-ffmpeg'", "[Errno 2] No such file or directory: '/opt/no-ffmpeg'"},
        {"/tmpfiles/x and /home/u/tmp/x", "/tmpfiles/x and /home/u/tmp/x"},
        {"whisper-server returned 500: model crashed", "whisper-server returned 500: model crashed"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(without_temporary_paths(in, folders), out) << in;
}

class FormParser : public IsolatedHomeTest {
protected:
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the parser opens it. Each call overwrites the same file, so an earlier form's
    // offsets no longer fit the file afterwards.
    MultipartForm parse(const std::string& body, const std::string& boundary = "XyZ", std::uint64_t max_field = 1024 * 1024) {
        const auto file = home() / "body";
        std::ofstream(file, std::ios::binary) << body;
        return parse_multipart_file(file, boundary, max_field);
    }
    // A part is described by its offset and length in the spooled file. The file holds exactly the
    // bytes of body, so the same range can be cut from the string.
    std::string content(const std::string& body, const FormPart& p) { return body.substr(p.offset, p.length); }
};

TEST_F(FormParser, FieldsFilesAndTheLastOfAName) {
    // The header name in lower case, the escaped quotes, the unquoted field name and the text
    // after the closing delimiter are all accepted. The file's content begins with a line break
    // and a line that starts like the delimiter but goes on differently, and both belong to the
    // content.
    const std::string body =
        "--XyZ\r\ncontent-disposition: form-data; name=\"language\"\r\n\r\nde\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".mp3\"\r\nContent-Type: audio/mpeg\r\n\r\n"
        "\r\n--XyZ-not-quite\r\nbytes\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=language\r\n\r\nfr\r\n"
        "--XyZ--\r\nepilogue";
    const MultipartForm form = parse(body);
    ASSERT_EQ(form.parts.size(), 3u);
    const FormPart* file = form.last("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "a \"b\".mp3");
    EXPECT_EQ(file->content_type, "audio/mpeg");
    EXPECT_EQ(content(body, *file), "\r\n--XyZ-not-quite\r\nbytes");
    // Both language parts are kept, and last picks the later one, "fr". A name that does not occur
    // gives a null pointer, as the next line shows.
    EXPECT_EQ(form.last("language")->value, "fr");
    EXPECT_EQ(form.last("prompt"), nullptr);

    // Quotes around the boundary are dropped, the media type is matched without regard to case,
    // and a blank after the semicolon is optional. Another media type or a missing boundary gives
    // nullopt.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"a b\""), "a b");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=----x"), "----x");
    EXPECT_EQ(multipart_boundary("application/x-www-form-urlencoded"), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
}

TEST_F(FormParser, LargeFilePartAcrossReadBlocks) {
    // The extra 17 bytes keep the length off a round block size, and the stride of 4099 moves the
    // dashes to a different place in each 4 KiB stretch.
    std::string payload(3 * 1024 * 1024 + 17, 'a');
    for (std::size_t i = 0; i < payload.size(); i += 4099) payload[i] = '-';
    const std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n" + payload +
                             "\r\n--XyZ--\r\n";
    const MultipartForm form = parse(body);
    // The preamble before the first delimiter does not become a part.
    ASSERT_EQ(form.parts.size(), 1u);
    EXPECT_EQ(form.parts[0].filename, "");
    EXPECT_EQ(form.parts[0].length, payload.size());
    EXPECT_EQ(content(body, form.parts[0]), payload);
}

// A text field that fills its limit and crosses the parser's read blocks,
// then a large file part full of delimiter look-alikes: each byte of the
// body is read from disk about once.
TEST_F(FormParser, EachByteOfTheBodyIsReadAboutOnce) {
    // Used both as the field's length and as the limit passed to parse, so a field of exactly the
    // limit must be accepted.
    constexpr std::size_t kField = 1024 * 1024;
    std::string field(kField, 'f');
    // A carriage return may be the start of a delimiter, so the parser meets a false start every
    // 1000 bytes.
    for (std::size_t i = 0; i < field.size(); i += 1000) field[i] = '\r';
    std::string payload(64 * 1024 * 1024, 'a');
    // The look-alike is 12 characters and replaces 12, so the payload keeps its 64 MiB while
    // gaining 16384 false delimiters. The bound on i keeps the replacement inside the string.
    for (std::size_t i = 0; i + 16 < payload.size(); i += 4096) payload.replace(i, 12, "\r\n--XyZ-like");
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n" + std::string(700000, 'p') +
                             "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n" + field +
                             "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + payload +
                             "\r\n--XyZ--\r\n";
    const MultipartForm form = parse(body, "XyZ", kField);
    ASSERT_EQ(form.parts.size(), 3u);
    EXPECT_EQ(form.last("prompt")->value, field);
    EXPECT_EQ(content(body, *form.last("file")), payload);
    // The parser cannot have seen the whole body with fewer bytes read. The upper bound leaves
    // room for some reading twice, but not for going back over a large block at each look-alike.
    EXPECT_GE(form.spool_bytes_read, body.size());
    EXPECT_LE(form.spool_bytes_read, 2 * body.size());
    std::printf("form of %zu bytes: %llu bytes read from disk\n", body.size(),
                static_cast<unsigned long long>(form.spool_bytes_read));
}

TEST_F(FormParser, AFormOfMoreThanSixtyFourPartsIsRefused) {
    // The parts share one name, so the limit is shown to count parts and not distinct names. The
    // closing delimiter does not count as a part.
    auto form_of = [](std::size_t parts) {
        std::string body;
        for (std::size_t i = 0; i < parts; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
        return body + "--XyZ--\r\n";
    };
    EXPECT_EQ(parse(form_of(64)).parts.size(), 64u);
    EXPECT_THROW(parse(form_of(65)), MultipartTooManyParts);
}

TEST_F(FormParser, MalformedBodiesAreRefused) {
    // In order: no delimiter, no closing delimiter, no Content-Disposition, no headers at all, a
    // disposition other than form-data, a value over the field limit, and a delimiter without a
    // line end.
    const std::string rows[] = {
        "no boundary at all",
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever closed",
        "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--\r\n",
        "--XyZ\r\n\r\nx\r\n--XyZ--\r\n",
        "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XyZ--\r\n",
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n0123456789\r\n--XyZ--\r\n",
        "--XyZ",
    };
    // The limit of 8 is there for the row with ten digits, which would be a well-formed form under
    // the default of 1 MiB.
    for (const std::string& body : rows) EXPECT_THROW(parse(body, "XyZ", 8), MultipartError) << body;
}

}  // namespace
}  // namespace orvane::speech_server
