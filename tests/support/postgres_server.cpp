/*
 * Runs a private PostgreSQL 15 cluster in a temporary folder. The constructor checks for the
 * binaries and, when running as root, hands the folder to an unprivileged account. It then runs
 * initdb, writes the configuration, starts the server with pg_ctl and creates the test database
 * and the password group over the socket. Every program goes through run(), which adds setpriv
 * when another user is needed and throws with the program's output and the server log on failure.
 * The destructor stops the server in immediate mode.
 */
#include "support/postgres_server.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "storage/postgres/pg_connection.h"
#include "support/subprocess.h"

namespace qv::testing {
namespace {

const std::filesystem::path kBinDir = "/usr/lib/postgresql/15/bin";

// The unprivileged account a root test process runs the server as.
const passwd* serverAccount() {
  // Tried in this order; the first account that exists is used.
  for (const char* name : {"postgres", "nobody"}) {
    if (const passwd* account = getpwnam(name)) return account;
  }
  throw std::runtime_error("no unprivileged account (postgres or nobody) to run PostgreSQL as");
}

}  // namespace

PostgresServer::PostgresServer() : data_dir_(dir_ / "data") {
  const auto started_at = std::chrono::steady_clock::now();
  if (!std::filesystem::exists(kBinDir / "initdb") || !std::filesystem::exists(kBinDir / "pg_ctl"))
    throw std::runtime_error(fmt::format(
        "PostgreSQL 15 is not installed ({} has no initdb or pg_ctl); scripts/setup installs the "
        "postgresql-15 package",
        kBinDir.string()));

  if (geteuid() == 0) {
    const passwd* account = serverAccount();
    as_other_user_ = true;
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;
    // The folder must belong to the server's account so that initdb can create the data folder
    // there and the server its socket.
    if (chown(dir_.path().c_str(), uid_, gid_) != 0)
      throw std::runtime_error("chown of the PostgreSQL folder failed");
  }

  // Trust authentication lets the superuser connect without a password; writeConfig then replaces
  // pg_hba.conf.
  run("initdb",
      {"--pgdata=" + data_dir_.string(), "--username=" + std::string(kSuperuser), "--auth=trust",
       "--encoding=UTF8", "--locale=C", "--no-sync", "--no-instructions"});
  writeConfig();
  run("pg_ctl", {"start", "--wait", "--timeout=30", "--pgdata=" + data_dir_.string(),
                 "--log=" + (dir_ / "server.log").string()});
  started_ = true;

  // Connects to the default "postgres" database, since kDatabase does not exist yet.
  const std::string maintenance = ConninfoFor("postgres");
  auto admin = storage::PgConnection::Open(maintenance);
  if (!admin.ok())
    throw std::runtime_error("connect to the test server: " + admin.error().Message());
  for (const std::string& sql : {fmt::format("CREATE DATABASE {}", kDatabase),
                                 fmt::format("CREATE ROLE {} NOLOGIN", kPasswordGroup)}) {
    auto done = admin->Exec(sql);
    if (!done.ok()) throw std::runtime_error(sql + ": " + done.error().Message());
  }
  conninfo_ = ConninfoFor(kDatabase);
  // Measured from the first check, so it covers initdb, the start and the SQL above.
  start_duration_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_at);
}

PostgresServer::~PostgresServer() {
  if (!started_) return;
  try {
    // Immediate mode skips a clean shutdown; any failure is swallowed, since a destructor must not
    // throw.
    run("pg_ctl", {"stop", "--mode=immediate", "--wait", "--pgdata=" + data_dir_.string()});
  } catch (const std::exception&) {
    // The folder goes anyway; a server that outlived its stop request exits once its data does.
  }
}

std::string PostgresServer::ConninfoFor(const std::string& database) const {
  // A host that is an absolute path makes libpq connect through the Unix socket in that folder;
  // the port sets the socket file's name.
  return fmt::format("host={} port={} dbname={} user={}", dir_.path().string(), kPort, database,
                     kSuperuser);
}

void PostgresServer::writeConfig() const {
  // Appended, since a later setting in postgresql.conf overrides the one initdb wrote.
  std::ofstream conf(data_dir_ / "postgresql.conf", std::ios::app);
  conf << "listen_addresses = ''\n"
       << "unix_socket_directories = '" << dir_.path().string() << "'\n"
       << "port = " << kPort << "\n"
       << "fsync = off\n"
       << "synchronous_commit = off\n"
       << "full_page_writes = off\n"
       << "shared_buffers = 32MB\n"
       << "max_connections = 100\n"
       << "logging_collector = off\n";
  std::ofstream hba(data_dir_ / "pg_hba.conf", std::ios::trunc);
  // PostgreSQL uses the first matching line, so members of the group meet scram-sha-256 before the
  // catch-all trust line.
  hba << "local all +" << kPasswordGroup << " scram-sha-256\n"
      << "local all all trust\n";
  if (!conf || !hba) throw std::runtime_error("cannot write the PostgreSQL configuration");
}

void PostgresServer::run(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (as_other_user_) {
    // setpriv changes the ids and nothing else: no login shell, home folder or PAM session that
    // an account like "nobody" may lack.
    argv = {"/usr/bin/setpriv", fmt::format("--reuid={}", uid_), fmt::format("--regid={}", gid_),
            "--clear-groups", "--"};
  }
  argv.push_back((kBinDir / program).string());
  argv.insert(argv.end(), args.begin(), args.end());
  // Runs in the temporary folder and waits for the exit status.
  Subprocess process(argv, dir_.path());
  const int status = process.Wait();
  if (status != 0) {
    std::string log;
    std::ifstream server_log(dir_ / "server.log");
    // An unreadable or missing log leaves `log` empty.
    log.assign(std::istreambuf_iterator<char>(server_log), std::istreambuf_iterator<char>());
    throw std::runtime_error(fmt::format("{} failed (status {}): {}{}\n{}", program, status,
                                         process.Stdout(), process.Stderr(), log));
  }
}

}  // namespace qv::testing
