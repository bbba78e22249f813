// kpellix-pushload: many push streams (server-sent events) from one process, for
// bench/server/nchanpush.sh. Opens --streams connections spread over the --connect nodes,
// follows each stream as a host does (the last event id kept, "Last-Event-ID" on a
// reconnect, reconnect attempts with full jitter) and answers commands on stdin, one per
// line, with one line on stdout:
//
//   (at start)    ready <streams> <version>             every stream holds its first event;
//                                                       the oldest version they hold
//   wait V        arrivals <µs since the epoch>...      when each stream got version V
//   cut           cut                                   every stream closed at once
//   reconnect V   back <µs> held <µs> lost <n>          all reconnected at once: when the
//                                                       last one was open again, when the
//                                                       last one held V, streams without V
//   count         repeated <n> events <n>               events of a version a stream had
//                                                       seen already, events in total
//
// Everything on one thread with epoll; plain HTTP/1.1 on 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

long long nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Stream
{
    int fd = -1;
    int node = 0;
    bool open = false;  // the 200 head arrived
    std::string buffer;
    std::string lastEventId;
    std::set<long long> versions;  // every version this stream was told of
    long long newest = 0;
    long long gotAt = 0;  // when `newest` arrived
    long long openedAt = 0;
    long long retryAt = 0;
    int attempt = 0;
};

struct Node
{
    sockaddr_in address{};
};

std::vector<Node> g_nodes;
std::vector<Stream> g_streams;
std::string g_path;
int g_epoll = -1;
long long g_repeated = 0;
long long g_events = 0;
std::mt19937 g_random(12345);

void closeStream(Stream& s)
{
    if (s.fd >= 0) {
        epoll_ctl(g_epoll, EPOLL_CTL_DEL, s.fd, nullptr);
        ::close(s.fd);
    }
    s.fd = -1;
    s.open = false;
    s.buffer.clear();
}

void scheduleRetry(Stream& s)
{
    closeStream(s);
    // Like a host: up to 0.5 s doubling, at most 60 s, anywhere below the cap.
    long long cap = 500000;
    for (int i = 0; i < s.attempt && cap < 60000000; ++i)
        cap *= 2;
    s.attempt = std::min(s.attempt + 1, 30);
    s.retryAt = nowUs() + static_cast<long long>(g_random() % static_cast<unsigned>(cap + 1));
}

bool connectStream(Stream& s, size_t index)
{
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s.fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    // Several loopback source addresses: more than one port range's worth of streams.
    const int one = 1;
    setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000001u + static_cast<unsigned>(index % 16));
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    const Node& node = g_nodes[static_cast<size_t>(s.node)];
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&node.address), sizeof node.address) <
            0 &&
        errno != EINPROGRESS) {
        scheduleRetry(s);
        return false;
    }
    std::string request = "GET " + g_path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                          "Cache-Control: no-cache\r\n";
    if (!s.lastEventId.empty())
        request += "Last-Event-ID: " + s.lastEventId + "\r\n";
    request += "\r\n";
    s.buffer = request;  // sent once the connection is writable
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    event.data.u64 = index;
    epoll_ctl(g_epoll, EPOLL_CTL_ADD, s.fd, &event);
    return true;
}

void handleEvent(Stream& s, const std::string& text)
{
    std::string id, data;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("id:", 0) == 0)
            id = line.substr(line.size() > 3 && line[3] == ' ' ? 4 : 3);
        else if (line.rfind("data:", 0) == 0)
            data += line.substr(5);
    }
    if (!id.empty())
        s.lastEventId = id;
    const size_t at = data.find("\\\"ver\\\":");
    if (at == std::string::npos)
        return;
    const long long version = std::atoll(data.c_str() + at + 8);
    ++g_events;
    if (!s.versions.insert(version).second)
        ++g_repeated;
    if (version > s.newest) {
        s.newest = version;
        s.gotAt = nowUs();
    }
}

void onReadable(Stream& s)
{
    char chunk[16384];
    while (true) {
        const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            s.buffer.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        scheduleRetry(s);  // closed or reset: reconnect like a host
        return;
    }
    if (!s.open) {
        const size_t head = s.buffer.find("\r\n\r\n");
        if (head == std::string::npos)
            return;
        if (s.buffer.compare(0, 12, "HTTP/1.1 200") != 0) {
            scheduleRetry(s);
            return;
        }
        s.open = true;
        s.openedAt = nowUs();
        s.attempt = 0;
        s.buffer.erase(0, head + 4);
    }
    size_t end;
    while ((end = s.buffer.find("\n\n")) != std::string::npos) {
        handleEvent(s, s.buffer.substr(0, end));
        s.buffer.erase(0, end + 2);
    }
}

void onWritable(Stream& s, size_t index)
{
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        scheduleRetry(s);
        return;
    }
    const ssize_t n = ::send(s.fd, s.buffer.data(), s.buffer.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(s.buffer.size())) {
        scheduleRetry(s);
        return;
    }
    s.buffer.clear();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = index;
    epoll_ctl(g_epoll, EPOLL_CTL_MOD, s.fd, &event);
}

// Runs the loop until `done()` or `timeoutUs` passed; answers done().
template <typename Done>
bool pump(Done done, long long timeoutUs)
{
    const long long until = nowUs() + timeoutUs;
    std::vector<epoll_event> events(4096);
    while (!done()) {
        const long long now = nowUs();
        if (now >= until)
            return false;
        for (size_t i = 0; i < g_streams.size(); ++i) {
            Stream& s = g_streams[i];
            if (s.fd < 0 && s.retryAt != 0 && s.retryAt <= now) {
                s.retryAt = 0;
                connectStream(s, i);
            }
        }
        const int n = epoll_wait(g_epoll, events.data(), static_cast<int>(events.size()), 20);
        for (int k = 0; k < n; ++k) {
            const size_t index = events[static_cast<size_t>(k)].data.u64;
            Stream& s = g_streams[index];
            if (s.fd < 0)
                continue;
            if (events[static_cast<size_t>(k)].events & EPOLLOUT)
                onWritable(s, index);
            else
                onReadable(s);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    int count = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--streams") {
            count = std::atoi(value.c_str());
        } else if (name == "--path") {
            g_path = value;
        } else if (name == "--connect") {
            size_t start = 0;
            while (start <= value.size()) {
                size_t end = value.find(',', start);
                if (end == std::string::npos)
                    end = value.size();
                const std::string port = value.substr(start, end - start);
                Node node;
                node.address.sin_family = AF_INET;
                node.address.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
                node.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                g_nodes.push_back(node);
                start = end + 1;
            }
        }
    }
    if (count <= 0 || g_nodes.empty() || g_path.empty()) {
        std::fprintf(stderr,
                     "usage: kpellix-pushload --streams N --connect PORT[,PORT...] --path P\n");
        return 2;
    }
    g_epoll = epoll_create1(0);
    g_streams.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < g_streams.size(); ++i) {
        g_streams[i].node = static_cast<int>(i % g_nodes.size());
        connectStream(g_streams[i], i);
    }
    auto allHold = [](long long version) {
        return [version] {
            for (const Stream& s : g_streams) {
                if (s.newest < version)
                    return false;
            }
            return true;
        };
    };
    auto allFirst = [] {
        for (const Stream& s : g_streams) {
            if (s.newest == 0)
                return false;
        }
        return true;
    };
    if (!pump(allFirst, 120000000LL)) {
        std::fprintf(stderr, "pushload: not every stream got its first event\n");
        return 1;
    }
    long long oldest = g_streams.front().newest;
    for (const Stream& s : g_streams)
        oldest = std::min(oldest, s.newest);
    std::printf("ready %d %lld\n", count, oldest);
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("wait ", 0) == 0) {
            const long long version = std::atoll(line.c_str() + 5);
            pump(allHold(version), 30000000LL);
            std::string out = "arrivals";
            for (const Stream& s : g_streams)
                out += " " + std::to_string(s.newest >= version ? s.gotAt : -1);
            std::printf("%s\n", out.c_str());
        } else if (line == "cut") {
            for (Stream& s : g_streams)
                closeStream(s);
            std::printf("cut\n");
        } else if (line.rfind("reconnect ", 0) == 0) {
            const long long version = std::atoll(line.c_str() + 10);
            for (size_t i = 0; i < g_streams.size(); ++i) {
                g_streams[i].attempt = 0;
                connectStream(g_streams[i], i);
            }
            pump(allHold(version), 60000000LL);
            long long back = 0, held = 0, lost = 0;
            for (const Stream& s : g_streams) {
                back = std::max(back, s.openedAt);
                if (s.newest >= version)
                    held = std::max(held, s.gotAt);
                else
                    ++lost;
            }
            std::printf("back %lld held %lld lost %lld\n", back, held, lost);
        } else if (line == "count") {
            std::printf("repeated %lld events %lld\n", g_repeated, g_events);
        }
        std::fflush(stdout);
    }
    return 0;
}
