// Points the client at a running stand-in and stores a signed-in record with tokens the stand-in minted: the start
// of every test that talks to the service as a signed-in host (under with-keyring.sh).
#pragma once

#include "corvohub/config.h"
#include "corvohub/record.h"
#include "corvohub/store.h"
#include "standin.h"

#include <gtest/gtest.h>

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

}  // namespace hubtest
