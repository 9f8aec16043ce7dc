// tarqen_cam_stream under load, on the loopback: the server (the program as installed, on the virtual
// camera through LD_PRELOAD, 1024x768 MJPEG at 30 frames per second) and N clients that read /stream as fast as they
// can, all read by one thread of this program.
//
//   stream_load [--seconds S] [--minutes M]
//
// Prints one table: for 0, 1, 10 and 50 clients, the pictures each client got per second (lowest,
// mean, highest), the server's CPU time as a share of one core and what each client added to it, and
// its resident memory; two more rows of 50 clients, one with the camera away (the no-signal parts)
// and one with a control request the camera never answers; then 10 clients beside one that reads
// one picture a second; with --minutes M, the server's resident memory every 30 s for M minutes with
// 50 clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Starts SERVER on the virtual camera with its start line on a pipe, with the camera's `knobs`
// (NAME=value) in its environment; returns once it names its port.
Server start_server(const char *program, const char *vcam, int max_clients,
                    const std::vector<std::string> &knobs = {}) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // libuvc's own lines about the stream it negotiates would break up the table.
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 2);
    close(out[0]);
    close(out[1]);
    setenv("LD_PRELOAD", vcam, 1);
    for (const std::string &knob : knobs) {
      const std::size_t equals = knob.find('=');
      setenv(knob.substr(0, equals).c_str(), knob.substr(equals + 1).c_str(), 1);
    }
    const std::string clients = std::to_string(max_clients);
    execl(program, program, "--listen", "127.0.0.1:0", "--max-clients", clients.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      std::fprintf(stderr, "stream_load: the server did not start\n");
      std::exit(1);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  const std::size_t at = text.find("127.0.0.1:");
  return Server{pid, std::atoi(text.c_str() + at + 10)};
}

void stop_server(const Server &server) {
  kill(server.pid, SIGTERM);
  int status = 0;
  waitpid(server.pid, &status, 0);
}

// The server's user and system CPU seconds so far (/proc/PID/stat fields 14 and 15).
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One client of /stream (HTTP/1.0: the parts come as they are), counting whole pictures.
struct Client {
  int fd = -1;
  std::string pending;
  long pictures = 0;
  // A slow client reads only when its next read is due.
  std::chrono::milliseconds pause{0};
  Clock::time_point next_read = Clock::now();

  explicit Client(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      std::perror("stream_load: connect");
      std::exit(1);
    }
    const char request[] = "GET /stream HTTP/1.0\r\n\r\n";
    if (send(fd, request, sizeof request - 1, 0) != static_cast<ssize_t>(sizeof request - 1)) std::exit(1);
  }
  ~Client() { close(fd); }

  // Counts the parts whose bytes have all arrived and keeps what follows the last of them.
  void take(const char *data, std::size_t size) {
    pending.append(data, size);
    std::size_t at = 0;
    for (;;) {
      const std::size_t head = pending.find("Content-Length: ", at);
      if (head == std::string::npos) break;
      const std::size_t body = pending.find("\r\n\r\n", head);
      if (body == std::string::npos) break;
      const std::size_t end = body + 4 + std::strtoul(pending.c_str() + head + 16, nullptr, 10);
      if (end > pending.size()) break;
      ++pictures;
      at = end;
    }
    pending.erase(0, at);
  }
};

// Reads every client for `span`; a slow client reads one picture's worth when due.
void read_clients(std::vector<std::unique_ptr<Client>> &clients, std::chrono::milliseconds span) {
  std::vector<char> buffer(1 << 20);
  const Clock::time_point end = Clock::now() + span;
  while (Clock::now() < end) {
    std::vector<pollfd> ready;
    std::vector<Client *> polled;
    const Clock::time_point now = Clock::now();
    for (auto &c : clients) {
      if (c->pause.count() > 0 && now < c->next_read) continue;
      ready.push_back({c->fd, POLLIN, 0});
      polled.push_back(c.get());
    }
    if (poll(ready.data(), ready.size(), 10) <= 0) continue;
    for (std::size_t i = 0; i < ready.size(); ++i) {
      if ((ready[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      Client &c = *polled[i];
      const long before = c.pictures;
      // A slow client takes a little at a time until it has one more picture, then waits.
      const std::size_t want = c.pause.count() > 0 ? 4096 : buffer.size();
      const ssize_t n = recv(c.fd, buffer.data(), want, 0);
      if (n <= 0) continue;
      c.take(buffer.data(), static_cast<std::size_t>(n));
      if (c.pause.count() > 0 && c.pictures > before) c.next_read = Clock::now() + c.pause;
    }
  }
}

// A request the server is left to answer; the connection stays open until the end of the row.
int ask(int port, const char *request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      send(fd, request, std::strlen(request), 0) != static_cast<ssize_t>(std::strlen(request))) {
    std::perror("stream_load: the control request");
    std::exit(1);
  }
  return fd;
}

struct Figures {
  double low = 0, mean = 0, high = 0;
};

Figures rates(const std::vector<std::unique_ptr<Client>> &clients, std::size_t first, std::size_t last, double seconds,
              const std::vector<long> &start) {
  Figures f{1e9, 0, 0};
  for (std::size_t i = first; i < last; ++i) {
    const double rate = static_cast<double>(clients[i]->pictures - start[i]) / seconds;
    f.low = std::min(f.low, rate);
    f.high = std::max(f.high, rate);
    f.mean += rate / static_cast<double>(last - first);
  }
  if (last == first) f.low = 0;
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  const char *program = STREAM_SERVER;
  const char *vcam = VCAM_LIBRARY;
  int seconds = 10;
  int minutes = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atoi(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);

  std::printf("1024x768 MJPEG at 30 fps from the virtual camera, %d s per row, clients on 127.0.0.1\n\n", seconds);
  std::printf(
      "| clients | pictures/s per client (low / mean / high) | server CPU, %% of one core | per added client | "
      "resident memory |\n");
  std::printf("| --- | --- | --- | --- | --- |\n");
  double idle_cpu = 0;
  struct Row {
    int count;
    const char *name;
    std::vector<std::string> knobs;
    // Sent on a connection of its own once the clients read, never answered in time.
    const char *request;
  };
  const Row rows[] = {
      {0, "0 (camera only)", {}, nullptr},
      {1, "1", {}, nullptr},
      {10, "10", {}, nullptr},
      {50, "50", {}, nullptr},
      {50, "50, the camera away (no-signal parts)", {"TARQEN_VCAM_PRESENT=0"}, nullptr},
      {50,
       "50, a control request hung in the camera",
       {"TARQEN_VCAM_FAIL=controls-hang"},
       "GET /api/controls/brightness HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const Row &row : rows) {
    const int count = row.count;
    const Server server = start_server(program, vcam, 60, row.knobs);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<Client>(server.port));
    read_clients(clients, 2s);  // the camera starts, every client gets its first pictures
    const int hung = row.request != nullptr ? ask(server.port, row.request) : -1;
    std::vector<long> start;
    for (auto &c : clients) start.push_back(c->pictures);
    const double cpu0 = cpu_seconds(server.pid);
    const Clock::time_point t0 = Clock::now();
    read_clients(clients, std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = (cpu_seconds(server.pid) - cpu0) / wall * 100;
    if (count == 0) idle_cpu = cpu;
    const Figures f = rates(clients, 0, clients.size(), wall, start);
    const long rss = resident_kib(server.pid);
    if (count == 0) {
      std::printf("| %s | - | %.1f | - | %ld KiB |\n", row.name, cpu, rss);
    } else {
      std::printf("| %s | %.1f / %.1f / %.1f | %.1f | %.2f | %ld KiB |\n", row.name, f.low, f.mean, f.high, cpu,
                  (cpu - idle_cpu) / count, rss);
    }
    std::fflush(stdout);
    clients.clear();
    if (hung >= 0) close(hung);
    stop_server(server);
  }

  {
    const Server server = start_server(program, vcam, 60);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<Client>(server.port));
    auto slow = std::make_unique<Client>(server.port);
    const int small = 8192;
    setsockopt(slow->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    slow->pause = 1000ms;
    clients.push_back(std::move(slow));
    read_clients(clients, 2s);
    std::vector<long> start;
    for (auto &c : clients) start.push_back(c->pictures);
    const Clock::time_point t0 = Clock::now();
    read_clients(clients, std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const Figures fast = rates(clients, 0, 10, wall, start);
    const Figures slowest = rates(clients, 10, 11, wall, start);
    std::printf(
        "\n10 clients beside one that reads a picture a second: the 10 got %.1f / %.1f / %.1f pictures/s, "
        "the slow one %.1f\n",
        fast.low, fast.mean, fast.high, slowest.mean);
    clients.clear();
    stop_server(server);
  }

  if (minutes > 0) {
    const Server server = start_server(program, vcam, 60);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<Client>(server.port));
    std::printf(
        "\nResident memory with 50 clients, every 30 s for %d min:\n\n| minute | resident memory | pictures/s per "
        "client (mean) |\n| --- | --- | --- |\n",
        minutes);
    for (int step = 0; step <= minutes * 2; ++step) {
      std::vector<long> start;
      for (auto &c : clients) start.push_back(c->pictures);
      const Clock::time_point t0 = Clock::now();
      if (step > 0) read_clients(clients, 30s);
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      const Figures f = step > 0 ? rates(clients, 0, clients.size(), wall, start) : Figures{};
      std::printf("| %.1f | %ld KiB | %.1f |\n", step / 2.0, resident_kib(server.pid), f.mean);
      std::fflush(stdout);
    }
    clients.clear();
    stop_server(server);
  }
  return 0;
}
