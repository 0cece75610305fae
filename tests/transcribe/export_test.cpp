// The transcription export over scripted replies of the library: call merging (offsets, ties, paragraphs,
// names, trims), solo labels with and without a trim, the empty result, the two files and their names, the
// episode-info headings; and the lenient readers of status replies and segments.
#include "transcribe/transcribe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace {

using cc::json;
using transcribe::ExportRequest;
using transcribe::Native;

// Makes a fresh, uniquely named directory for each test by letting mkdtemp fill in the trailing
// XXXXXX of the pattern in place, which needs the writable buffer from data(); the destructor
// deletes it along with every file an export wrote there.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "export_test_XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

// Returns the whole file as one string by streaming its buffer, so tests can compare written files
// byte for byte, trailing newline included.
std::string read(const std::string &path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replies by path; records every request.
struct Script {
  // Keyed by the request's "path"; a path with no entry makes operator[] insert and return a null
  // json, so an unscripted path gets a null reply.
  std::map<std::string, json> replies;
  // Default episode-text reply reports the service as unavailable.
  json podtext = {{"available", false}};
  std::vector<json> requests;
  // Both callbacks capture this, so the Script must outlive the Native it returns; they append to
  // one vector, which keeps the order of transcription and episode-text requests.
  Native native() {
    Native n;
    n.transcribe = [this](const json &request) {
      requests.push_back(request);
      return replies[request["path"].get<std::string>()];
    };
    n.podtext = [this](const json &request) {
      requests.push_back(request);
      return podtext;
    };
    return n;
  }
};

// Builds a segment as [start, end, text], optionally with a speaker index as a fourth element, the
// array shape parse_segments reads.
json seg(double a, double b, const char *text) { return json::array({a, b, text}); }
json seg(double a, double b, const char *text, int speaker) { return json::array({a, b, text, speaker}); }

class Export : public ::testing::Test {
 protected:
  // Scripts both call tracks, with plain texts that are used only when no segments come back, and
  // sets both paths, which makes run_export treat the request as a call; audio_path from base
  // still names the output files.
  ExportRequest call(json mic_segments, json remote_segments) {
    script.replies["/m.wav"] = {{"plain", "mic plain"}, {"segments", mic_segments}};
    script.replies["/r.wav"] = {{"plain", "remote plain"}, {"segments", remote_segments}};
    ExportRequest r = base();
    r.mic_path = "/m.wav";
    r.remote_path = "/r.wav";
    return r;
  }
  // Scripts the single reply under the episode's own audio path, which is what a solo export asks
  // to transcribe.
  ExportRequest solo(json reply) {
    script.replies[audio()] = std::move(reply);
    return base();
  }
  // "Talare" is the label that gets numbered into "Talare 1" and "Talare 2"; local_text false
  // means no episode-text request is made unless a test turns it on.
  ExportRequest base() {
    ExportRequest r;
    r.audio_path = audio();
    r.lang = "sv";
    r.episode = "Avsnitt 3";
    r.speaker_label = "Talare";
    r.local_text = false;
    return r;
  }
  // The audio file sits inside the temporary folder, so the exported files are written there and
  // tests can inspect or empty it.
  std::string audio() const { return folder.path + "/Avsnitt 3.m4a"; }
  cc::Result<json> run(const ExportRequest &r) { return transcribe::run_export(r, script.native()); }

  TempFolder folder;
  Script script;
};

TEST_F(Export, CallTracksMergeIntoHostAndGuestParagraphs) {
  struct Case {
    const char *name;
    json mic, remote;
    std::optional<double> mic_start, remote_start;
    std::optional<std::string> host;
    std::string transcript;
  };
  // For the shift case, mic starts at 1000 ms and remote at 1500 ms, so remote times gain 0.5 s:
  // guest 0.8 becomes 1.3 and follows host at 1.0. When remote_start is 0.0 there is no shift, and
  // guest 0.8 comes before host 1.0.
  const std::vector<Case> cases = {
      {"ties put the microphone first", json::array({seg(1, 2, "Hej")}), json::array({seg(1, 2, "Tjena")}), {}, {}, {},
       "Talare 1: Hej\n\nTalare 2: Tjena"},
      {"runs of one track share a paragraph",
       json::array({seg(0, 1, "A"), seg(1, 2, "B"), seg(5, 6, "D")}), json::array({seg(3, 4, "C")}), {}, {}, {},
       "Talare 1: A B\n\nTalare 2: C\n\nTalare 1: D"},
      {"the later track is shifted by the start difference", json::array({seg(1.0, 2, "host")}),
       json::array({seg(0.8, 2, "guest")}), 1000.0, 1500.0, {}, "Talare 1: host\n\nTalare 2: guest"},
      {"no shift without both start times", json::array({seg(1.0, 2, "host")}), json::array({seg(0.8, 2, "guest")}),
       1000.0, 0.0, {}, "Talare 2: guest\n\nTalare 1: host"},
      {"a blank host name falls back to the label", json::array({seg(0, 1, "A")}), json::array(), {}, {},
       std::string("   "), "Talare 1: A"},
      {"a host name is trimmed", json::array({seg(0, 1, "A")}), json::array(), {}, {}, std::string(" Anna "),
       "Anna: A"},
      {"no segments: the plain texts", json::array(), json::array(), {}, {}, {}, "mic plain remote plain"},
  };
  // Every case runs on the same fixture, so script.requests keeps growing and its first two
  // entries come from the first case.
  for (const auto &c : cases) {
    ExportRequest r = call(c.mic, c.remote);
    r.mic_start_ms = c.mic_start;
    r.remote_start_ms = c.remote_start;
    r.host_label = c.host;
    auto answer = run(r);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ((*answer)["transcript"], c.transcript) << c.name;
    // The speakers flag is expected to be true exactly when the transcript carries a label, which
    // here means it contains a colon.
    EXPECT_EQ((*answer)["speakers"], c.transcript.find(':') != std::string::npos) << c.name;
  }
  // Both tracks were transcribed without diarization, the microphone first.
  ASSERT_GE(script.requests.size(), 2u);
  // Call tracks are sent with diarize false because the track itself tells the speakers apart; the
  // lang and label come from base.
  EXPECT_EQ(script.requests[0], (json{{"diarize", false}, {"lang", "sv"}, {"path", "/m.wav"}, {"speakerLabel", "Talare"}}));
  EXPECT_EQ(script.requests[1]["path"], "/r.wav");
}

// The stop button at every step of a call's export, the cancel landing before the export starts, while a track
// is recognised (also in the gap before the far side's call) or while the episode text is asked for: until the last
// track is recognised the export fails as the Part's recognition failure and asks for nothing more; afterwards it
// only loses the episode text.
TEST_F(Export, ACancelIsKeptAtEveryStepOfACall) {
  // Expected request counts: a cancel before the start reaches the library 0 times, one during the
  // mic track stops after 1, one during the far side after 2, and one during the episode text lets
  // all 3 through.
  struct Case {
    const char *name;
    const char *cancel_during;  // the request whose call cancels, "" for before the start
    size_t requests;            // how many reached the library
    const char *error;          // empty: the export succeeds without episode text
  } cases[] = {
      {"before the export starts", "", 0, "err.sttFailed"},
      {"while the microphone is recognised", "/m.wav", 1, "err.sttFailed"},
      {"while the far side is recognised", "/r.wav", 2, "err.sttFailed"},
      {"while the episode text is asked for", "podtext", 3, ""},
  };
  // A local Script per case keeps the request counts separate; call() below still writes the
  // fixture's replies, but only local's are used.
  for (const auto &c : cases) {
    Script local;
    local.replies = {{"/m.wav", {{"plain", "hej"}, {"segments", json::array({seg(0, 1, "hej")})}}},
                     {"/r.wav", {{"plain", "tjena"}, {"segments", json::array({seg(1, 2, "tjena")})}}}};
    local.podtext = {{"available", true}, {"titles", json::array({"Rubrik"})}, {"description", "Text"}};
    Native native = local.native();
    const std::string when = c.cancel_during;
    // The original callbacks are copied before they are replaced, so each wrapper can cancel first
    // and then still forward the request and return the scripted reply.
    auto recognise = native.transcribe, podtext = native.podtext;
    native.transcribe = [&](const json &request) {
      // Cancelling inside the call, before the reply returns, checks that a cancel arriving while
      // a track is recognised is noticed after the library answers.
      if (request["path"] == when) transcribe::jobs().cancel();
      return recognise(request);
    };
    native.podtext = [&](const json &request) {
      if (when == "podtext") transcribe::jobs().cancel();
      return podtext(request);
    };
    ExportRequest r = call(json::array(), json::array());
    r.local_text = true;
    // The token is taken before any cancel, so every later cancel in this case applies to this
    // job.
    const cc::CancelToken job = transcribe::jobs().take();  // taken when the request arrived
    if (when.empty()) transcribe::jobs().cancel();
    auto answer = transcribe::run_export(r, native, job);
    EXPECT_EQ(local.requests.size(), c.requests) << c.name;
    if (*c.error) {
      EXPECT_EQ(answer.error(), c.error) << c.name;
      // A failed export must not leave a partial transcript or info file behind.
      EXPECT_TRUE(std::filesystem::is_empty(folder.path)) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ((*answer)["aiAvailable"], false) << c.name;
      EXPECT_EQ((*answer)["podinfoPath"], nullptr) << c.name;
      EXPECT_EQ((*answer)["transcript"], "Talare 1: hej\n\nTalare 2: tjena") << c.name;
    }
    // The success case writes files, so the folder is emptied and recreated so the next case's
    // is_empty check starts clean.
    std::filesystem::remove_all(folder.path);
    std::filesystem::create_directory(folder.path);
  }
  // A job whose ticket is taken after the cancel runs to its end.
  ExportRequest r = call(json::array({seg(0, 1, "hej")}), json::array());
  // The earlier cancels were made before this take, so the fresh token is not cancelled and the
  // export succeeds.
  EXPECT_TRUE(transcribe::run_export(r, script.native(), transcribe::jobs().take()));
}

// A segment is kept when it overlaps the window. With trim_end 10, "kant" at 9.5 to 12 starts
// inside and stays, while "efter" at 12 is dropped. With trim_start 3.5, "före" ending at 2 is
// dropped, but "gäst" at 3 to 4 ends inside and stays.
TEST_F(Export, TrimsKeepSegmentsThatReachIntoTheWindow) {
  ExportRequest r = call(json::array({seg(0, 2, "före"), seg(9.5, 12, "kant"), seg(12, 14, "efter")}),
                         json::array({seg(3, 4, "gäst")}));
  r.trim_end = 10;
  auto answer = run(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["transcript"], "Talare 1: före\n\nTalare 2: gäst\n\nTalare 1: kant");
  r.trim_start = 3.5;
  r.trim_end = std::nullopt;
  answer = run(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["transcript"], "Talare 2: gäst\n\nTalare 1: kant efter");
}

// Without a trim the library's labeled text is used as it is; with a trim, labels are rebuilt from
// the segments' speaker indices.
TEST_F(Export, SoloTakesUseTheLibrarysLabels) {
  const json reply = {{"plain", "a b c d"},
                      {"labeled", "Talare 1: a\n\nTalare 2: b"},
                      {"segments", json::array({seg(0, 1, "a", 0), seg(2, 3, "b", 1), seg(4, 5, "c", 0),
                                                seg(6, 7, "d", 1)})}};
  struct Case {
    const char *name;
    json reply;
    std::optional<double> trim_start, trim_end;
    std::string transcript;
    bool speakers;
  };
  // Copies of the reply: one without "labeled", and one where segment b loses its speaker.
  json unlabelled = reply;
  unlabelled.erase("labeled");
  json one_missing = reply;
  one_missing["segments"][1] = seg(2, 3, "b");
  // Window 1.5 to 5 keeps b (speaker 1) and c (speaker 0); a ends at 1 and d starts at 6. Speaker
  // 1 appears first, so it becomes Talare 1. Window 1.5 to 3 holds only b, one speaker, so no
  // labels are added.
  const std::vector<Case> cases = {
      {"no trim: the labeled text", reply, {}, {}, "Talare 1: a\n\nTalare 2: b", true},
      {"no trim, no labels: the plain text", unlabelled, {}, {}, "a b c d", false},
      {"a window with speakers 1 then 0 numbers them by first appearance", reply, 1.5, 5.0,
       "Talare 1: b\n\nTalare 2: c", true},
      {"a window with one speaker has no labels", reply, 1.5, 3.0, "b", false},
      {"a segment without a speaker drops the labels", one_missing, 0.0, 5.0, "a b c", false},
  };
  for (const auto &c : cases) {
    ExportRequest r = solo(c.reply);
    r.trim_start = c.trim_start;
    r.trim_end = c.trim_end;
    auto answer = run(r);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ((*answer)["transcript"], c.transcript) << c.name;
    EXPECT_EQ((*answer)["speakers"], c.speakers) << c.name;
  }
  // Solo mode also when only one call track is given; the library is asked to diarize.
  ExportRequest r = solo(reply);
  r.mic_path = "/m.wav";
  ASSERT_TRUE(run(r));
  EXPECT_EQ(script.requests.back()["diarize"], true);
  EXPECT_EQ(script.requests.back()["path"], audio());
}

TEST_F(Export, NothingRecognisedOrAnErrorWritesNoFiles) {
  struct Case {
    const char *name;
    json solo_reply;  // null: a call whose two tracks are silent
    std::optional<double> trim_start;
  };
  const Case cases[] = {
      {"empty solo", {{"plain", "  "}, {"segments", json::array()}}, {}},
      {"both tracks silent", nullptr, {}},
      {"library error", {{"error", "transcribeFailed(\"cancelled\")"}}, {}},
      {"trim window holds nothing", {{"plain", "x"}, {"segments", json::array({seg(0, 1, "x")})}}, 5.0},
  };
  for (const auto &c : cases) {
    ExportRequest r;
    // A null reply means a call whose two tracks have no segments; clearing both plain texts
    // leaves nothing to fall back on.
    if (c.solo_reply.is_null()) {
      r = call(json::array(), json::array());
      script.replies["/m.wav"]["plain"] = "";
      script.replies["/r.wav"]["plain"] = "";
    } else {
      r = solo(c.solo_reply);
    }
    r.trim_start = c.trim_start;
    // local_text is on so the test can also check that a failed transcription never goes on to ask
    // for episode text.
    r.local_text = true;
    auto answer = run(r);
    EXPECT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), "err.sttFailed") << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path)) << c.name;
  }
  // No episode text was asked for.
  for (const auto &request : script.requests) EXPECT_TRUE(request.contains("path")) << request;
}

TEST_F(Export, WritesTheFilesBesideTheEpisodeWithFreeNames) {
  ExportRequest r = solo({{"plain", "Hej och välkommen"}, {"segments", json::array()}});
  r.local_text = true;
  // The titles include a non-string 7, which the export is expected to drop from both the file and
  // the answer.
  script.podtext = {{"available", true}, {"titles", json::array({"Ett", 7, "Två"})}, {"description", "Om allt."}};
  auto first = run(r);
  ASSERT_TRUE(first);
  // Output names are the audio stem plus an en dash and a fixed suffix, placed in the audio's
  // folder.
  EXPECT_EQ((*first)["transcriptPath"], folder.path + "/Avsnitt 3 \u2013 transkript.txt");
  EXPECT_EQ(read(folder.path + "/Avsnitt 3 \u2013 transkript.txt"), "Hej och välkommen\n");
  EXPECT_EQ((*first)["podinfoPath"], folder.path + "/Avsnitt 3 \u2013 poddinfo.md");
  EXPECT_EQ(read(folder.path + "/Avsnitt 3 \u2013 poddinfo.md"),
            "# Avsnitt 3\n\n## Rubrikförslag\n- Ett\n- Två\n\n## Poddtext\nOm allt.\n");
  EXPECT_EQ((*first)["titles"], json::array({"Ett", "Två"}));
  EXPECT_EQ((*first)["aiAvailable"], true);
  // The episode-text request carries only the language and the finished transcript, with no path.
  EXPECT_EQ(script.requests.back(), (json{{"lang", "sv"}, {"transcript", "Hej och välkommen"}}));
  // Keys in the order the page reads them.
  std::vector<std::string> keys;
  // Iterating the result must give its keys in insertion order, not sorted, so the order of the
  // comparison below matters.
  for (auto it = first->begin(); it != first->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"transcriptPath", "podinfoPath", "transcript", "titles", "description",
                                            "aiAvailable", "speakers"}));

  auto second = run(r);
  ASSERT_TRUE(second);
  // A second run must not overwrite the first files; each name gets " (2)" before its extension.
  EXPECT_EQ((*second)["transcriptPath"], folder.path + "/Avsnitt 3 \u2013 transkript (2).txt");
  EXPECT_EQ((*second)["podinfoPath"], folder.path + "/Avsnitt 3 \u2013 poddinfo (2).md");

  // No episode text: no podtext request, no info file.
  r.local_text = false;
  // The count is saved so the third run can be shown to add exactly one request.
  const size_t asked = script.requests.size();
  auto third = run(r);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["podinfoPath"], nullptr);
  EXPECT_EQ((*third)["aiAvailable"], false);
  EXPECT_EQ(script.requests.size(), asked + 1);  // the transcription only

  // A stem that is not UTF-8 names the files "avsnitt".
  ExportRequest odd = solo({{"plain", "x"}, {"segments", json::array()}});
  // The stem's bytes are not valid UTF-8, so the files fall back to the name "avsnitt".
  odd.audio_path = folder.path + "/\xff\xfe.wav";
  script.replies[odd.audio_path] = {{"plain", "x"}, {"segments", json::array()}};
  auto fourth = run(odd);
  ASSERT_TRUE(fourth);
  EXPECT_EQ((*fourth)["transcriptPath"], folder.path + "/avsnitt \u2013 transkript.txt");
}

// Odd source paths still give a visible, writable name beside the episode (the audio exports' rule).
TEST_F(Export, OddSourcePathsGiveOrdinaryNames) {
  // The sub folder must exist so that "sub/.." points at a real directory.
  std::filesystem::create_directory(folder.path + "/sub");
  const std::string long_stem(300, 'a');
  // 230 bytes fit beside the suffix and a number; here byte 230 is inside an "å", so the cut falls before it.
  std::string swedish = "x";
  // "x" plus 150 two-byte characters is 301 bytes. Byte 229 starts an "å" that ends at byte 230,
  // so the cut keeps 1 + 2 × 114 = 229 bytes.
  for (int i = 0; i < 150; ++i) swedish += "\u00e5";
  struct Case {
    const char *name;
    std::string audio, expected_stem;
  };
  // A stem of only dots after leading-dot stripping (".." from a folder) falls back to "avsnitt";
  // ".wav" keeps "wav", and leading dots are removed from "..hidden take".
  const Case cases[] = {
      {"a folder's \"..\"", folder.path + "/sub/..", "avsnitt"},
      {"only an extension", folder.path + "/.wav", "wav"},
      {"leading dots", folder.path + "/..hidden take.wav", "hidden take"},
      {"a stem too long for one name", folder.path + "/" + long_stem + ".wav", std::string(230, 'a')},
      {"a long stem of two-byte characters", folder.path + "/" + swedish + ".wav", swedish.substr(0, 229)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExportRequest r = base();
    r.audio_path = c.audio;
    script.replies[c.audio] = {{"plain", "x"}, {"segments", json::array()}};
    auto answer = run(r);
    ASSERT_TRUE(answer);
    ASSERT_TRUE((*answer)["transcriptPath"].is_string()) << *answer;
    const std::filesystem::path written = (*answer)["transcriptPath"].get<std::string>();
    EXPECT_EQ(written.filename().string(), c.expected_stem + " \u2013 transkript.txt");
    // The transcript file holds the plain text followed by one newline.
    EXPECT_EQ(read(written.string()), "x\n");
  }
}

TEST(EpisodeInfo, HeadingsFollowTheLanguage) {
  struct Case {
    const char *lang;
    std::vector<std::string> titles;
    const char *description;
    const char *text;
  };
  // "sv-SE" gets Swedish headings but "SV" and "s" get English ones, so the language match is
  // case-sensitive. An empty description drops its section, leaving the blank line after the
  // titles, and an empty title list drops the title section.
  const Case cases[] = {
      {"sv-SE", {"A"}, "D", "# E\n\n## Rubrikförslag\n- A\n\n## Poddtext\nD\n"},
      {"en", {"A"}, "D", "# E\n\n## Title ideas\n- A\n\n## Episode description\nD\n"},
      {"SV", {"A"}, "", "# E\n\n## Title ideas\n- A\n\n"},
      {"s", {}, "D", "# E\n\n## Episode description\nD\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(transcribe::podinfo_text("E", c.lang, c.titles, c.description), c.text) << c.lang;
}

TEST(Readers, StatusSegmentsAndRequests) {
  struct Case {
    json reply, record;
  };
  // Each field is read only when it has the exact expected type: a numeric cached, a float sizeMb
  // and a string aiAvailable all fall back to defaults. A negative size becomes 0, 4294967297
  // (2^32 + 1) keeps its low 32 bits and becomes 1, and an error reply gives all defaults.
  const Case cases[] = {
      {{{"cached", true}, {"sizeMb", 1466}, {"aiAvailable", false}}, {{"cached", true}, {"sizeMb", 1466}, {"aiAvailable", false}}},
      {{{"cached", 1}, {"sizeMb", 1466.0}, {"aiAvailable", "yes"}}, {{"cached", false}, {"sizeMb", 0}, {"aiAvailable", false}}},
      {{{"sizeMb", -1}}, {{"cached", false}, {"sizeMb", 0}, {"aiAvailable", false}}},
      {{{"sizeMb", 4294967297ULL}}, {{"cached", false}, {"sizeMb", 1}, {"aiAvailable", false}}},
      {{{"error", "bridge returned null"}}, {{"cached", false}, {"sizeMb", 0}, {"aiAvailable", false}}},
  };
  for (const auto &c : cases) EXPECT_EQ(transcribe::stt_status_record(c.reply), c.record) << c.reply;

  // Only arrays with two numbers and a text survive; a string end, a missing text or a non-array
  // entry is dropped. Integer times are accepted, a negative speaker is read as no speaker, and a
  // non-array input gives no segments.
  const auto segments = transcribe::parse_segments(
      json::array({json::array({1, 2.5, "a"}), json::array({1, "2", "b"}), json::array({1, 2}), "x",
                   json::array({3, 4, "c", 2}), json::array({3, 4, "d", -1})}));
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].end, 2.5);
  EXPECT_EQ(segments[1].speaker, 2);
  EXPECT_EQ(segments[2].speaker, std::nullopt);
  EXPECT_TRUE(transcribe::parse_segments(json::object()).empty());

  // creq returns an owned C string of compact JSON whose keys stay in insertion order, "lang"
  // before "a".
  EXPECT_STREQ(transcribe::creq(json{{"lang", "sv"}, {"a", 1}}).get(), "{\"lang\":\"sv\",\"a\":1}");
  // A NUL inside a value travels escaped, so the request text itself never holds one.
  EXPECT_STREQ(transcribe::creq(json{{"lang", std::string("s\0v", 3)}}).get(), "{\"lang\":\"s\\u0000v\"}");
}

}  // namespace
