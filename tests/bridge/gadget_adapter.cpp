// A stand-in for the adapter on a real USB stack: a GadgetFS device (Linux's dummy_hcd gives it
// a bus) with the adapter's descriptors, byte for byte those of the umockdev recording, that
// answers each 64-byte request on bulk OUT 0x01 with a 64-byte report on bulk IN 0x81.
//
// Driven over stdin, one command a line, each acknowledged with "ok" on stdout:
//   readings T H P   the report's temperature, humidity and pressure
//   rs485 W          the RS485 error word (0: none)
//   answer           answer every request (the default)
//   silent           read requests and answer none (a stalled adapter)
//   short N          answer with the first N bytes of the report
//   long N           answer the next request with N bytes (the report, then zeros): more than
//                    one report; what the host does not take waits for its next IN transfer
//   halt in|out      after the next request, halt that endpoint (in: instead of answering)
//   pull             unplug on the next request, before answering it (writes 1 to UNPLUG_FILE,
//                    the host port's "disable", as the caller does to unplug between requests)
//   count            prints "requests N"
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Mode {
  int temperature = 21, humidity = 45, pressure = 757, rs485 = 0;
  enum { Answer, Silent, Short, Long } kind = Answer;
  int length = 64;
  bool haltIn = false, haltOut = false, pull = false;
};

std::mutex g_lock;
Mode g_mode;
std::atomic<long> g_requests{0};
std::string g_unplugFile;  // the host port's sysfs "disable": 1 cuts it off, as a pulled plug

void Put16(std::vector<std::uint8_t>& v, unsigned x) {
  v.push_back(static_cast<std::uint8_t>(x & 0xff));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

std::vector<std::uint8_t> Endpoint(std::uint8_t address, unsigned maxPacket) {
  std::vector<std::uint8_t> d{7, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK};
  Put16(d, maxPacket);
  d.push_back(0);
  return d;
}

std::vector<std::uint8_t> Config(unsigned maxPacket) {
  std::vector<std::uint8_t> d{9, USB_DT_CONFIG, 32, 0, 1, 1, 0, 0x80, 0x32};
  const std::uint8_t interface[] = {9, USB_DT_INTERFACE, 0, 0, 2, 0xff, 0, 0, 0};
  d.insert(d.end(), interface, interface + sizeof interface);
  for (auto ep : {Endpoint(0x01, maxPacket), Endpoint(0x81, maxPacket)}) d.insert(d.end(), ep.begin(), ep.end());
  return d;
}

std::vector<std::uint8_t> Device(bool withSerial) {
  std::vector<std::uint8_t> d{18, USB_DT_DEVICE};
  Put16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  Put16(d, 0x1209);
  Put16(d, 0x7a3e);
  Put16(d, 0x0100);
  d.insert(d.end(), {0, 0, static_cast<std::uint8_t>(withSerial ? 3 : 0), 1});
  return d;
}

std::vector<std::uint8_t> Report(const Mode& m) {
  std::vector<std::uint8_t> r(64, 0);
  auto word = [&r](int i, int v) {
    r[2 * i] = static_cast<std::uint8_t>((v >> 8) & 0xff);
    r[2 * i + 1] = static_cast<std::uint8_t>(v & 0xff);
  };
  word(3, m.pressure);
  word(4, m.humidity);
  word(5, m.temperature);
  word(8, m.rs485);
  return r;
}

void Say(const std::string& line) {
  static std::mutex out;
  std::lock_guard<std::mutex> hold(out);
  std::cout << line << std::endl;
}

void Unplug() {
  const int fd = open(g_unplugFile.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, "1", 1) < 0) Say(g_unplugFile + ": " + std::strerror(errno));
  if (fd >= 0) close(fd);
}

int OpenEndpoint(const std::string& dir, const std::vector<std::string>& names, std::uint8_t address) {
  for (const auto& name : names) {
    const int fd = open((dir + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::uint8_t> buf{1, 0, 0, 0};  // tag 1: endpoint descriptors, full speed then high
    for (auto ep : {Endpoint(address, 64), Endpoint(address, 512)}) buf.insert(buf.end(), ep.begin(), ep.end());
    if (write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size())) return fd;
    close(fd);
  }
  return -1;
}

// Reports go out on a thread of their own: a write on GadgetFS returns when the host has taken
// all of it, and the rest of an overlong report waits for the host's next IN transfer while
// further requests are read, as on a device whose IN FIFO still holds it.
class CWriter {
 public:
  explicit CWriter(int in) : m_in(in) {
    std::thread([this] { Run(); }).detach();
  }
  void Send(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_queue.push_back(std::move(bytes));
    m_ready.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::vector<std::uint8_t> bytes;
      {
        std::unique_lock<std::mutex> hold(m_lock);
        m_ready.wait(hold, [this] { return !m_queue.empty(); });
        bytes = std::move(m_queue.front());
        m_queue.pop_front();
      }
      (void)!write(m_in, bytes.data(), bytes.size());  // fails when unplugged: the report is lost
    }
  }
  int m_in;
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<std::vector<std::uint8_t>> m_queue;
};

// The bulk pipes: one request read, one report written, as the mode says.
void Serve(int out, int in) {
  static CWriter writer(in);
  std::vector<std::uint8_t> request(64);
  for (;;) {
    const ssize_t n = read(out, request.data(), request.size());
    if (n < 0) {
      // Disconnected (ESHUTDOWN) or not yet configured: wait for the host to come back.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    ++g_requests;
    Mode m;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      m = g_mode;
      g_mode.haltIn = g_mode.haltOut = g_mode.pull = false;
      if (g_mode.kind == Mode::Long) g_mode.kind = Mode::Answer;
    }
    if (m.pull) {
      Unplug();
      continue;
    }
    if (m.haltIn) {
      char b;
      if (read(in, &b, 1) >= 0 || errno != EBADMSG)
        Say(std::string("halt in: ") + std::strerror(errno));  // a read on an IN endpoint halts it
      continue;
    }
    std::vector<std::uint8_t> report = Report(m);
    if (m.kind == Mode::Silent) report.clear();
    if (m.kind == Mode::Short) report.resize(static_cast<std::size_t>(std::clamp(m.length, 0, 64)));
    if (m.kind == Mode::Long) report.resize(static_cast<std::size_t>(std::max(m.length, 0)), 0);
    if (!report.empty()) writer.Send(std::move(report));
    // A write on an OUT endpoint halts it.
    if (m.haltOut && (write(out, request.data(), 1) >= 0 || errno != EBADMSG))
      Say(std::string("halt out: ") + std::strerror(errno));
  }
}

// Control requests the kernel leaves to the gadget: strings, SET_CONFIGURATION, SET_INTERFACE.
void Control(int ep0, const std::string& serial, const std::string& dir) {
  bool serving = false;
  for (;;) {
    usb_gadgetfs_event events[5];
    const ssize_t n = read(ep0, events, sizeof events);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Say(std::string("ep0: ") + std::strerror(errno));
      return;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
      const usb_gadgetfs_event& e = events[i];
      if (e.type != GADGETFS_SETUP) continue;
      const usb_ctrlrequest& s = e.u.setup;
      const unsigned value = s.wValue, length = s.wLength;
      std::vector<std::uint8_t> answer;
      bool ack = false;
      if (s.bRequestType == USB_DIR_IN && s.bRequest == USB_REQ_GET_DESCRIPTOR && (value >> 8) == USB_DT_STRING) {
        const unsigned index = value & 0xff;
        if (index == 0) {
          answer = {4, USB_DT_STRING, 0x09, 0x04};
        } else if (index == 3 && !serial.empty()) {
          answer = {static_cast<std::uint8_t>(2 + 2 * serial.size()), USB_DT_STRING};
          for (char c : serial) Put16(answer, static_cast<unsigned char>(c));
        }
      } else if (s.bRequestType == 0 && s.bRequest == USB_REQ_SET_CONFIGURATION) {
        ack = true;
        if (value == 1 && !serving) {
          const int out = OpenEndpoint(dir, {"ep1out-bulk", "ep2out-bulk"}, 0x01);
          const int in = OpenEndpoint(dir, {"ep1in-bulk"}, 0x81);
          if (out < 0 || in < 0) {
            Say("cannot open the bulk endpoints");
          } else {
            serving = true;
            std::thread(Serve, out, in).detach();
          }
        }
      } else if (s.bRequestType == USB_RECIP_INTERFACE && s.bRequest == USB_REQ_SET_INTERFACE) {
        ack = true;
      }
      if (ack) {
        (void)!read(ep0, nullptr, 0);
      } else if (!answer.empty()) {
        (void)!write(ep0, answer.data(), std::min<std::size_t>(answer.size(), length));
      } else if ((s.bRequestType & USB_DIR_IN) != 0) {
        (void)!read(ep0, nullptr, 0);  // the wrong direction stalls ep0
      } else {
        (void)!write(ep0, nullptr, 0);
      }
    }
  }
}

bool Command(const std::string& line) {
  std::istringstream in(line);
  std::string word, arg;
  in >> word;
  std::lock_guard<std::mutex> hold(g_lock);
  if (word == "readings") return static_cast<bool>(in >> g_mode.temperature >> g_mode.humidity >> g_mode.pressure);
  if (word == "rs485") return static_cast<bool>(in >> g_mode.rs485);
  if (word == "answer") return (g_mode.kind = Mode::Answer), true;
  if (word == "silent") return (g_mode.kind = Mode::Silent), true;
  if (word == "short" || word == "long") {
    g_mode.kind = word == "short" ? Mode::Short : Mode::Long;
    return static_cast<bool>(in >> g_mode.length);
  }
  if (word == "halt" && in >> arg && (arg == "in" || arg == "out")) {
    (arg == "in" ? g_mode.haltIn : g_mode.haltOut) = true;
    return true;
  }
  if (word == "pull") {
    g_mode.pull = true;
    return true;
  }
  if (word == "count") {
    Say("requests " + std::to_string(g_requests.load()));
    return true;
  }
  return false;
}

}  // namespace

// gadget_adapter GADGETFS_DIR UNPLUG_FILE [SERIAL]
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s GADGETFS_DIR UNPLUG_FILE [SERIAL]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string serial = argc > 3 ? argv[3] : "";
  g_unplugFile = argv[2];
  const int ep0 = open((dir + "/dummy_udc").c_str(), O_RDWR | O_CLOEXEC);
  if (ep0 < 0) {
    std::fprintf(stderr, "gadget_adapter: %s/dummy_udc: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<std::uint8_t> buf{0, 0, 0, 0};  // tag 0: configurations (full, high speed), device
  for (auto part : {Config(64), Config(512), Device(!serial.empty())}) buf.insert(buf.end(), part.begin(), part.end());
  if (write(ep0, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
    std::fprintf(stderr, "gadget_adapter: descriptors refused: %s\n", std::strerror(errno));
    return 1;
  }
  std::thread(Control, ep0, serial, dir).detach();
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) Say(Command(line) ? "ok" : "bad command: " + line);
  return 0;
}
