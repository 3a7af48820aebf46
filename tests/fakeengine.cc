// A stand-in for the engine under supervision, for the supervisor's tests.
// It speaks the supervision pipes as the engine does ("hb N" lines on
// standard output, "stop" on standard input) and behaves as the first line
// of <data>/fake.script says, a line per start: the first line is taken
// away while others follow it, so the last one holds for every later start.
// Words of a line:
//   exit N      exit at once with status N
//   abort       end on SIGABRT
//   nobeat      write no heartbeats
//   ignorestop  stay after "stop"
//   retry       write "retry" after the first heartbeat
//   junk        write a status line that is not one, first
//   grandchild  start a process that waits for ever; its pid goes to <data>/grandchild.pid
//   fds         list /proc/self/fd into <data>/fds
//   serve       nothing more (any other word is ignored too)
// Every start appends its arguments to <data>/starts, one line per start,
// separated by "|", and writes its pid to <data>/engine.pid.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Appends, or replaces whole (readers never see half a file).
void writeFile(const std::string& path, const std::string& text, bool append) {
  if (append) {
    std::ofstream(path, std::ios::app) << text;
    return;
  }
  std::ofstream(path + ".tmp", std::ios::trunc) << text;
  rename((path + ".tmp").c_str(), path.c_str());
}

// Takes this start's line from the script.
std::string takeLine(const std::string& path) {
  std::string all = readFile(path);
  std::vector<std::string> lines;
  std::stringstream s(all);
  for (std::string l; std::getline(s, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  if (lines.empty()) return "";
  if (lines.size() > 1) {
    std::string rest;
    for (size_t i = 1; i < lines.size(); i++) rest += lines[i] + "\n";
    writeFile(path, rest, false);
  }
  return lines[0];
}

void say(const std::string& line) { (void)!write(1, line.data(), line.size()); }

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  std::string args;
  for (int i = 1; i < argc; i++) {
    if (i > 1) args += "|";
    args += argv[i];
    if (std::string(argv[i]) == "--data" && i + 1 < argc) data = argv[i + 1];
  }
  if (data.empty()) {
    std::fprintf(stderr, "fakeengine: no --data\n");
    return 2;
  }
  writeFile(data + "/starts", args + "\n", true);
  writeFile(data + "/engine.pid", std::to_string(getpid()) + "\n", false);

  std::stringstream script(takeLine(data + "/fake.script"));
  bool beats = true, ignoreStop = false, retry = false;
  for (std::string w; script >> w;) {
    if (w == "exit") {
      int code = 0;
      script >> code;
      std::fprintf(stderr, "fakeengine: exiting with %d\n", code);
      return code;
    } else if (w == "abort") {
      signal(SIGABRT, SIG_DFL);
      raise(SIGABRT);
    } else if (w == "nobeat") {
      beats = false;
    } else if (w == "ignorestop") {
      ignoreStop = true;
    } else if (w == "retry") {
      retry = true;
    } else if (w == "junk") {
      say("hello\n");
    } else if (w == "grandchild") {
      pid_t p = fork();
      if (p == 0) {
        for (;;) pause();
      }
      writeFile(data + "/grandchild.pid", std::to_string(p) + "\n", false);
    } else if (w == "fds") {
      std::string list;
      DIR* d = opendir("/proc/self/fd");
      int own = dirfd(d);
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
        list += std::string(e->d_name) + "\n";
      }
      closedir(d);
      writeFile(data + "/fds", list, false);
    }
  }

  std::string in;
  unsigned long seq = 0;
  for (;;) {
    if (beats) {
      say("hb " + std::to_string(++seq) + "\n");
      if (retry && seq == 1) say("retry\n");
    }
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      if (ignoreStop) {
        pause();
        continue;
      }
      return 0;  // the command pipe ended: stop, as the engine does
    }
    in.append(buf, size_t(n));
    for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
      std::string line = in.substr(0, nl);
      in.erase(0, nl + 1);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "stop" && !ignoreStop) return 0;
    }
  }
}
