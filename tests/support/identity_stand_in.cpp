/*
 * Runs a Node server as a child process for as long as the object lives and counts requests from
 * its log. The constructor writes the configuration, starts the child and returns only once it
 * answers; the destructor stops it and removes its directory.
 */
#include "support/identity_stand_in.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"
#include "support/test_app.h"

namespace support {

IdentityStandIn::IdentityStandIn(const config::KeycloakSettings& settings) : settings_(settings) {
  const uint16_t port = FreePort();
  settings_.endpoint = "http://127.0.0.1:" + std::to_string(port);
  dir_ = (std::filesystem::temp_directory_path() / Unique("identity-stand-in-")).string();
  std::filesystem::create_directories(dir_);
  {
    // The inner block closes the file, so that it is complete on disk before the child reads it.
    std::ofstream toml(dir_ + "/config.toml");
    toml << "[keycloak]\nendpoint = \"" << settings_.endpoint << "\"\nrealm = \"" << settings_.realm
         << "\"\nclient-id = \"" << settings_.client_id << "\"\nclient-secret = \""
         << settings_.client_secret << "\"\nadmin-username = \"" << settings_.admin_username
         << "\"\nadmin-password = \"" << settings_.admin_password << "\"\ngroup = \""
         << settings_.group << "\"\n";
  }
  const std::string script = std::string(SOURCE_ROOT) + "/tools/identity/server.js";
  // Built before the fork, so the child only has to make system calls before it becomes node.
  const std::string config = dir_ + "/config.toml", state = dir_ + "/state.json",
                    log = dir_ + "/server.log";
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    execlp("node", "node", script.c_str(), "--config", config.c_str(), "--state", state.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when node could not be started; _exit skips the exit handlers inherited from
    // the test process.
    _exit(127);
  }
  const std::string keys = "/realms/" + settings_.realm + "/protocol/openid-connect/certs";
  // Up to 300 tries with pauses of 50 ms, about 15 seconds. Request throws while nothing is
  // listening, which counts as one more try.
  for (int i = 0; i < 300; ++i) {
    try {
      if (Request(port, "GET", keys).status == 200) return;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the identity stand-in did not start on port " + std::to_string(port));
}

IdentityStandIn::~IdentityStandIn() {
  // A failed fork leaves -1, and kill(-1) would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting leaves no zombie and ensures that the child writes nothing more while the directory
    // is removed.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Reads the log from the start on each call and counts lines, not occurrences; a missing log gives
// 0.
int IdentityStandIn::CountAnswered(const std::string& text) const {
  std::ifstream in(dir_ + "/server.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

int IdentityStandIn::RefusedGrants() const {
  return CountAnswered("POST /realms/" + settings_.realm + "/protocol/openid-connect/token 401 ");
}

}  // namespace support
