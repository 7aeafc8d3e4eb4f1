// A private D-Bus session bus for one test: a dbus-daemon of its own,
// ended with the object. Tests of programs that speak to a desktop panel
// over the session bus point DBUS_SESSION_BUS_ADDRESS at it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kivo::displaytest {

class SessionBus {
 public:
  SessionBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      reason_ = "dbus-daemon is not installed";
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      reason_ = "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
              nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') address_.push_back(ch);
    ::close(fds[0]);
    if (address_.empty()) reason_ = "dbus-daemon did not start";
  }
  ~SessionBus() { Stop(); }
  // Ends the bus now (its clients see their connections close).
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ok() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_, reason_;
};

// Points DBUS_SESSION_BUS_ADDRESS at `address` while it lives, for the
// code under test that finds its bus there, and gives back what was there
// before: the bus ends with the test, and later ones must not find its
// address.
class SessionBusAddress {
 public:
  explicit SessionBusAddress(const std::string& address) {
    if (const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = was;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBusAddress() {
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  SessionBusAddress(const SessionBusAddress&) = delete;
  SessionBusAddress& operator=(const SessionBusAddress&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace kivo::displaytest
