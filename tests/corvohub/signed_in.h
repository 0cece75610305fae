// Points the client at a running stand-in and stores a signed-in record with tokens the stand-in minted: the start
// of every test that talks to the service as a signed-in host (under with-keyring.sh).
#pragma once

#include "corvohub/config.h"
#include "corvohub/integration.h"
#include "corvohub/record.h"
#include "corvohub/store.h"
#include "tests/corvohub/standin.h"

#include <gtest/gtest.h>

#include <fstream>

namespace hubtest {

inline void point_at(const StandIn &s, int login_wait = 60) {
  corvohub::Config c;
  c.api_host = s.origin();
  c.studio_host = s.origin();
  c.keychain_service = "app.corvo.corvocast";
  c.lang = "sv";
  c.ca_file = s.ca();
  c.login_wait_secs = login_wait;
  corvohub::set_config(c);
}

inline corvohub::Stored sign_in(StandIn &s, int64_t expires_in = 3600,
                                const std::string &client_id = corvohub::kClientId) {
  json pair = s.mint();
  corvohub::Stored r;
  r.client_id = client_id;
  r.access_token = pair["access_token"];
  r.refresh_token = pair["refresh_token"];
  r.expires_at = corvohub::add_saturating(corvohub::now_secs(), expires_in);
  EXPECT_TRUE(corvohub::stored_write(r));
  return r;
}

// A file of `size` bytes with varied contents in `dir`.
inline std::string varied_file(const rig::TempDir &dir, const std::string &name, size_t size) {
  const std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7919 + i / 4096) & 0xFF));
  return path;
}

// A publish of `path` into the stand-in's first show.
inline corvohub::PublishReq publish_request(const std::string &path) {
  corvohub::PublishReq req;
  req.audio_path = path;
  req.show_id = "show-1";
  req.title = "Avsnitt 3: Hej";
  req.description = "<p>Om saker</p>";
  req.client_request_id = "req-1";
  return req;
}

// One stand-in for a whole suite. Each test starts pointed at it, with its log cleared, the given options set and
// no stored account, and leaves no stored account behind.
class StandInSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new StandIn();
    ASSERT_TRUE(service_->ok()) << "the stand-in service did not start";
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void start(const json &options) {
    ASSERT_TRUE(service_ && service_->ok());
    point_at(*service_);
    service_->clear();
    service_->configure(options);
    corvohub::stored_delete();
  }
  void TearDown() override { corvohub::stored_delete(); }

  static inline StandIn *service_ = nullptr;
};

}  // namespace hubtest
