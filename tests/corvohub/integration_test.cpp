// The integration API's pure parts: reading the shows, the generated text, the upload slot and the page's publish
// request; the upload extension, the create request's fields and the studio link.
#include "corvohub/integration.h"

#include <gtest/gtest.h>

namespace {

using namespace corvohub;

// read_shows accepts a bare array or an object whose shows is an array, ignoring other keys and
// trailing whitespace. Each show needs a string id. A missing or null title becomes "". A missing,
// null or empty language becomes sv. Counts must be JSON integers within int64: 12.0, 1e2, 2^63
// and "12" are all refused, as is any wrongly typed field.
TEST(Shows, BodyFormsAndStrictTypes) {
  const std::string full =
      R"({"id":"s1","title":"Kvällspodden","language":"en","episode_count":12,"next_episode_number":13,)"
      R"("current_season":2,"cover_image_url":"https://img/c.png","extra":[1]})";
  const std::string full_out =
      R"({"id":"s1","title":"Kvällspodden","language":"en","episodeCount":12,"nextEpisodeNumber":13,)"
      R"("currentSeason":2,"coverImageUrl":"https://img/c.png"})";
  const std::string bare_out =
      R"({"id":"s2","title":"","language":"sv","episodeCount":null,"nextEpisodeNumber":null,)"
      R"("currentSeason":null,"coverImageUrl":null})";
  // Each case pairs a body with its expected output, or with nullopt when the body must be
  // refused.
  struct Case {
    std::string body;
    std::optional<std::string> out;  // nullopt: unreadable
  } cases[] = {
      {"[]", "[]"},
      {R"({"shows":[]})", "[]"},
      {R"({"shows":[)" + full + R"(],"next":"x","total":1})", "[" + full_out + "]"},
      {"[" + full + "]  \n\t", "[" + full_out + "]"},
      {R"([{"id":"s2"}])", "[" + bare_out + "]"},
      {R"([{"id":"s2","title":null,"language":null,"episode_count":null}])", "[" + bare_out + "]"},
      {R"([{"id":"s2","language":""}])", "[" + bare_out + "]"},
      {R"([{"id":"s3","episode_count":-9223372036854775808,"current_season":9223372036854775807}])",
       R"([{"id":"s3","title":"","language":"sv","episodeCount":-9223372036854775808,"nextEpisodeNumber":null,)"
       R"("currentSeason":9223372036854775807,"coverImageUrl":null}])"},
      {"[" + full + "] x", std::nullopt},
      {R"({"items":[]})", std::nullopt},
      {R"({"shows":null})", std::nullopt},
      {R"({"shows":{}})", std::nullopt},
      {R"("shows")", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
      {R"([{"id":"s1"},{"title":"no id"}])", std::nullopt},
      {R"([{"id":7}])", std::nullopt},
      {R"([{"id":"s1","episode_count":12.0}])", std::nullopt},
      {R"([{"id":"s1","next_episode_number":1e2}])", std::nullopt},
      {R"([{"id":"s1","current_season":9223372036854775808}])", std::nullopt},
      {R"([{"id":"s1","episode_count":"12"}])", std::nullopt},
      {R"([{"id":"s1","title":5}])", std::nullopt},
      {R"([{"id":"s1","cover_image_url":false}])", std::nullopt},
      {R"([{"id":"s1","language":[]}])", std::nullopt},
      {R"([null])", std::nullopt},
  };
  // The expected text is parsed and re-dumped, so the comparison ignores its spacing and tests
  // only content and key order.
  for (const auto &c : cases) {
    auto got = read_shows(c.body);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(got->dump(), cc::json::parse(*c.out).dump()) << c.body;
    }
  }
}

// Titles, description and show_notes may be absent, giving empty values, but null or a wrong type
// refuses the body. A suggestions object replaces all three fields, and any field it lacks becomes
// empty. A null suggestions is ignored, and nested suggestions are not followed.
TEST(GeneratedText, SuggestionsRuleAndTypes) {
  using Titles = std::vector<std::string>;
  struct Case {
    std::string body;
    bool readable;
    Titles titles;
    std::string description, notes;
  } cases[] = {
      {R"({"titles":["Ett","Två"],"description":"D","show_notes":"N"})", true, {"Ett", "Två"}, "D", "N"},
      {R"({"description":"only"})", true, {}, "only", ""},
      {R"({"titles":[],"description":"","show_notes":"notes"})", true, {}, "", "notes"},
      {R"({"titles":[],"suggestions":{"titles":["In"],"description":"d","show_notes":"n"}})", true, {"In"}, "d", "n"},
      {R"({"titles":["Out"],"description":"o","suggestions":{"show_notes":"n"}})", true, {}, "", "n"},
      {R"({"titles":["Out"],"suggestions":null})", true, {"Out"}, "", ""},
      {R"({"titles":["Out"],"suggestions":{"titles":["In"],"suggestions":{"titles":["Deep"]}}})", true, {"In"}, "", ""},
      {R"({"description":null})", false, {}, "", ""},
      {R"({"titles":null,"description":"d"})", false, {}, "", ""},
      {R"({"titles":["a",1],"description":"d"})", false, {}, "", ""},
      {R"({"titles":["a"],"show_notes":null})", false, {}, "", ""},
      {R"({"titles":["a"],"suggestions":"x"})", false, {}, "", ""},
      {R"({"titles":["a"],"suggestions":{"description":7}})", false, {}, "", ""},
      {R"({"titles":["a"]} {})", false, {}, "", ""},
      {R"(["a"])", false, {}, "", ""},
  };
  // readable false means read_text_answer must refuse the body. The field checks run only for
  // bodies it accepts.
  for (const auto &c : cases) {
    auto got = read_text_answer(c.body);
    ASSERT_EQ(got.has_value(), c.readable) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->titles, c.titles) << c.body;
    EXPECT_EQ(got->description, c.description) << c.body;
    EXPECT_EQ(got->show_notes, c.notes) << c.body;
  }
}

// The last extension of the file name is lowercased. Only wav, flac, mp3 and m4a are kept; aac, a
// missing extension, a bare dot-file and a trailing dot all give m4a. A dot in a directory name is
// ignored.
TEST(Publishing, UploadExtension) {
  struct Case {
    const char *path, *ext;
  } cases[] = {
      {"/a/Avsnitt.WAV", "wav"}, {"/a/b.flac", "flac"}, {"/a/b.Mp3", "mp3"},   {"/a/b.m4a", "m4a"},
      {"/a/b.aac", "m4a"},       {"/a/noext", "m4a"},   {"/a.wav/noext", "m4a"}, {"/a/.wav", "m4a"},
      {"/a/b.tar.wav", "wav"},   {"/a/b.", "m4a"},
  };
  for (const auto &c : cases) EXPECT_EQ(upload_ext(c.path), c.ext) << c.path;
}

TEST(Publishing, UploadSlot) {
  // max_bytes may reach 2^64-1, so it is read as an unsigned 64-bit value.
  auto slot = read_upload_slot(R"({"upload_url":"https://u/1","ingest_key":"k","max_bytes":18446744073709551615})");
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->upload_url, "https://u/1");
  EXPECT_EQ(slot->ingest_key, "k");
  EXPECT_EQ(slot->max_bytes, std::optional<uint64_t>(18446744073709551615u));
  // A null max_bytes means no limit, and unknown keys are ignored. The upload address is not
  // checked here, only that it is a string.
  auto open = read_upload_slot(R"({"upload_url":"u","ingest_key":"k","max_bytes":null,"x":1})");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->max_bytes);
  // Both upload_url and ingest_key are required strings. A negative or fractional max_bytes is
  // refused, as are a non-object and trailing content.
  for (const char *bad : {R"({"ingest_key":"k"})", R"({"upload_url":"u"})", R"({"upload_url":"u","ingest_key":5})",
                          R"({"upload_url":"u","ingest_key":"k","max_bytes":-1})",
                          R"({"upload_url":"u","ingest_key":"k","max_bytes":10.5})", R"([])", "{} {}"})
    EXPECT_FALSE(read_upload_slot(bad)) << bad;
}

// The page's publish record in camelCase, with nullable season and episode number. Each refusal
// case below changes one key of it.
cc::json base_req() {
  return {{"audioPath", "/x/a.m4a"}, {"showId", "s1"},       {"title", " T "},         {"description", "<p>D</p>"},
          {"showNotes", ""},         {"transcript", ""},     {"season", nullptr},      {"episodeNumber", nullptr},
          {"publish", false},        {"clientRequestId", "r1"}};
}

// The title is kept untrimmed. A null season becomes an empty optional, and leaving both numbers
// out is accepted as well.
TEST(Publishing, RequestRecord) {
  auto req = read_publish_req(base_req());
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->title, " T ");
  EXPECT_FALSE(req->season);

  auto without_numbers = base_req();
  without_numbers.erase("season");
  without_numbers.erase("episodeNumber");
  const auto read = read_publish_req(without_numbers);
  EXPECT_TRUE(read) << read.error();

  // Each case changes or removes one key. Every refusal must carry a non-empty error message.
  struct Case {
    const char *key;
    cc::json value;  // null with erase: the key is removed
    bool erase;
  } bad[] = {
      {"title", nullptr, true},       {"clientRequestId", nullptr, true}, {"publish", "true", false},
      {"season", 2.0, false},         {"episodeNumber", "3", false},      {"audioPath", nullptr, false},
      {"season", 9.3e18, false},      {"showNotes", 5, false},
  };
  for (const auto &c : bad) {
    auto r = base_req();
    if (c.erase)
      r.erase(c.key);
    else
      r[c.key] = c.value;
    const auto refused = read_publish_req(r);
    EXPECT_FALSE(refused) << c.key;
    EXPECT_NE(refused.error(), "") << c.key;
  }
  EXPECT_FALSE(read_publish_req("not a record"));
}

// episode_fields always emits ingest_key, show_id, title, description and client_request_id, then
// optional fields in a fixed order. Notes and transcript go only if they hold some non-whitespace
// character, and Unicode blanks such as U+3000, NEL and NBSP count as whitespace. Season and
// episode number go only when positive, and publish only when true.
TEST(Publishing, CreateFields) {
  using Fields = std::vector<std::string>;
  auto names = [](const Pairs &pairs) {
    Fields out;
    for (const auto &p : pairs) out.push_back(p.first);
    return out;
  };
  const Fields always{"ingest_key", "show_id", "title", "description", "client_request_id"};
  struct Case {
    const char *what;
    std::string notes, transcript;
    std::optional<int64_t> season, number;
    bool publish;
    Fields extra;
  } cases[] = {
      {"blank notes and transcript", " \n\t\u3000 ", "\r\n ", std::nullopt, std::nullopt, false, {}},
      {"notes of VT and NEL, transcript of other Unicode blanks", "\v\u0085\v", "\u00A0\u2028\u205F\u1680", std::nullopt,
       std::nullopt, false, {}},
      {"notes with text", "  hej  ", "", std::nullopt, std::nullopt, false, {"show_notes"}},
      {"transcript with text", "", " ord ", std::nullopt, std::nullopt, false, {"transcript"}},
      {"season 0 and -1", "", "", 0, -1, false, {}},
      {"season 2, episode 7", "", "", 2, 7, false, {"season", "episode_number"}},
      {"publish", "x", "y", 1, 1, true, {"show_notes", "transcript", "season", "episode_number", "publish"}},
  };
  for (const auto &c : cases) {
    PublishReq req;
    req.show_id = "s1";
    req.title = " Titel ";
    req.description = "<p>d</p>";
    req.client_request_id = "r-1";
    req.show_notes = c.notes;
    req.transcript = c.transcript;
    req.season = c.season;
    req.episode_number = c.number;
    req.publish = c.publish;
    // The slot's ingest key is passed separately and becomes the first field's value.
    Pairs fields = episode_fields(req, "ing-1");
    Fields want = always;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(names(fields), want) << c.what;
    for (const auto &[name, value] : fields) {
      if (name == "ingest_key") {
        EXPECT_EQ(value, "ing-1");
      }
      if (name == "title") {
        EXPECT_EQ(value, " Titel ");
      }
      // When notes are sent, they are sent untrimmed, exactly as given.
      if (name == "show_notes") {
        EXPECT_EQ(value, c.notes);
      }
      if (name == "season") {
        EXPECT_EQ(value, std::to_string(*c.season)) << c.what;
      }
      if (name == "publish") {
        EXPECT_EQ(value, "true");
      }
    }
  }
}

// publish_result reads id, slug and studio_url from an episode object if there is one, else from
// the top level. A missing or wrongly typed id or slug becomes "". studio_url is used only if it
// is https and lies in that same object. Otherwise the link falls back to the host plus
// /content/podcast.
TEST(Publishing, StudioLink) {
  const std::string home = "https://studio.test/content/podcast";
  struct Case {
    const char *answer, *id, *slug, *studio;
  } cases[] = {
      {R"({"episode":{"id":"e1","slug":"s","studio_url":"https://studio.test/e/1"}})", "e1", "s",
       "https://studio.test/e/1"},
      {R"({"episode":{"id":"e1","slug":"s"},"studio_url":"https://studio.test/e/1"})", "e1", "s", home.c_str()},
      {R"({"episode":{"id":"e1","studio_url":"http://studio.test/e/1"}})", "e1", "", home.c_str()},
      {R"({"id":"e2","slug":"t","studio_url":"https://x/e"})", "e2", "t", "https://x/e"},
      {R"({"id":5,"slug":null})", "", "", home.c_str()},
      {R"({"episode":"gone"})", "", "", home.c_str()},
      {R"([1,2])", "", "", home.c_str()},
      {R"("text")", "", "", home.c_str()},
  };
  for (const auto &c : cases) {
    cc::json got = publish_result(cc::parse_json(c.answer), "https://studio.test");
    EXPECT_EQ(got.dump(), (cc::json{{"id", c.id}, {"slug", c.slug}, {"studioUrl", c.studio}}).dump()) << c.answer;
  }
}

}  // namespace
