#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::testing {

// A throwaway PostgreSQL 15 server for one test: a fresh cluster in a temporary folder, reachable
// only over a Unix socket in that folder, with durability switched off for speed. Stopped
// (immediate mode) and removed with everything in it when the object goes away.
//
// Every role may connect without a password, except members of kPasswordGroup, which must give
// theirs (scram-sha-256). PostgreSQL refuses to run as root: a test running as root runs the
// server as the "postgres" system account (or "nobody" without one), which owns the folder.
// Throws std::runtime_error when the server cannot be made or started, or PostgreSQL 15 is not
// installed.
class PostgresServer {
 public:
  static constexpr const char* kDatabase = "qv_test";
  static constexpr const char* kSuperuser = "qv_admin";
  static constexpr const char* kPasswordGroup = "password_login";

  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // "host=<socket folder> port=<port> dbname=qv_test user=qv_admin".
  const std::string& Conninfo() const { return conninfo_; }
  // The same server and user with another database (which need not exist).
  std::string ConninfoFor(const std::string& database) const;
  const std::filesystem::path& SocketDir() const { return dir_.path(); }
  int Port() const { return kPort; }
  // How long initdb, the start and creating the database took.
  std::chrono::milliseconds StartDuration() const { return start_duration_; }

 private:
  static constexpr int kPort = 5432;  // names the socket file; no TCP port is opened

  // Runs a PostgreSQL program as the server's user; throws with its output when it fails.
  void run(const std::string& program, const std::vector<std::string>& args) const;
  void writeConfig() const;

  TempDir dir_;
  std::filesystem::path data_dir_;
  bool as_other_user_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool started_ = false;
  std::string conninfo_;
  std::chrono::milliseconds start_duration_{0};
};

}  // namespace qv::testing
