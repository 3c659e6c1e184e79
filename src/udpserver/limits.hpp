// Every bound a client meets, in one place, with why. Each default is far above what a
// well-behaved client uses, so a bound changes nothing that such a client sees.
//
// A client, for every per-client bound, is an IPv4 address (IPv4-mapped counts as IPv4) or
// an IPv6 /64 (clientKey in address.hpp): one host can hold a whole /64, and many users
// behind one NAT share one IPv4 address, which is why the per-client bounds stay far above
// one user's needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// ---- Prefixes ----

// One party often holds many clients: an IPv6 subscriber a /56 or a /48 (256 or 65,536 /64s),
// a provider's customer several IPv4 addresses of one /24. So each budget in all is also
// bounded per prefix (IPv4 /24, IPv6 /56) and per party (IPv6 /48): a prefix may hold at most
// 1/PREFIX_SHARE_DIVISOR of the whole, a /48 1/PARTY_SHARE_DIVISOR, and either at least what
// one client may. Eight prefixes, or four /48s, must join to take all of anything, and the
// fair share (block_shares.hpp) then gives a newcomer its place from them.
inline constexpr uint64_t PREFIX_SHARE_DIVISOR = 8;
inline constexpr uint64_t PARTY_SHARE_DIVISOR = 4;

// ---- Download streams ----

// Each DOWNLOAD_CONTINUE of a session's owner runs one more stream of it, so without caps
// one client could start streams without end and multiply the bandwidth limit (which bounds
// one stream) and the pacer's work. A measurement runs one stream, a repeated or parallel
// one a few: these caps are far above that and far below what would swamp the pacer.
// Streams of one session running at once.
inline constexpr uint32_t MAX_STREAMS_PER_SESSION = 8;
// Streams running at once to the sessions owned by one client (several users behind one
// NAT each open their own sessions).
inline constexpr uint32_t MAX_STREAMS_PER_CLIENT = 32;
// Streams running at once in the whole server: one pacer thread serves them all. A prefix
// (IPv4 /24, IPv6 /56) may hold 1/PREFIX_SHARE_DIVISOR of them (128), an IPv6 /48
// 1/PARTY_SHARE_DIVISOR (256). When all are taken, a newcomer holding less than the largest
// holder still gets one (BlockShares::giver): the largest party, then prefix, then client
// gives up its newest stream, and among equal holders the one holding longest, never one
// holding less and never by address order, so no crowd of clients can keep a new client
// out or aim at one.
inline constexpr uint32_t MAX_STREAMS = 1024;

// The longest pause between a stream's datagrams: a test whose datagrams come further apart
// measures nothing, and a stream due days from now would hold its slot without sending.
inline constexpr int64_t MAX_STREAM_PAUSE_NS = 10'000'000'000;
// The longest schedule of a stream (count x pause): the longest test a capacity-test peer
// allows. A longer one would hold its slot for hours.
inline constexpr int64_t MAX_STREAM_SCHEDULE_NS = 3'600'000'000'000;

// ---- Egress ----

// Bytes of IP and UDP header that every datagram costs on the path besides its payload; a
// stream's egress counts them, so tiny datagrams cannot multiply the packet rate.
inline constexpr uint32_t DATAGRAM_HEADER_BYTES = 28;
// The streams of one client may add up to this many times the bandwidth limit (with the
// headers counted): a test and its repetition overlapping, or two parallel streams, each
// below the limit by its headers' share (2.3 % at 1200 bytes); one stream at the limit with
// datagrams of 28 bytes or more always fits.
inline constexpr uint64_t CLIENT_EGRESS_LIMIT_FACTOR = 2;
// The default sum of all streams' egress, bits per second (-egresslimit): what a 10 Gbit/s
// host can send, far above any one link a measurement crosses. When it is reached, a client
// that with its new stream still holds less egress than the largest holder gets the stream:
// that holder's newest streams end, so five clients at twice the default limit cannot keep
// a new client out. A client's own sum only refuses.
// A prefix's and a /48's streams may add up to their share of it (as the slots above), or
// to a client's sum where that is larger; the largest holder gives way likewise.
inline constexpr uint64_t DEFAULT_EGRESS_LIMIT = 10'000'000'000;

// ---- Datagram rate ----

// The pacer is one thread and pays per datagram, not per bit: streams of tiny datagrams
// (size 0 at 1 Gbit/s is a datagram every 224 ns, 4.5 million a second) book far more than it
// can send, and every stream then falls behind. So streams are also admitted against a sum
// of datagrams per second (1e9 / pause each, rounded up; an unpaced stream counts the whole
// sum in all, so it runs alone).
//
// Measured here (2026-12-16, 2 cores shared with other builds, load average 5; the server's
// Pacer saturated by many streams to a loopback socket): 650-700k
// datagrams/s where each datagram is its own send (size 0, or a pause above half the GSO
// window: 1,000 streams 60 us apart, any size), 0.8-2.5 M/s where GSO groups them; another
// like machine sent 1.2 M/s. An attacker chooses the costly shape, so the bound in
// all stays well below the worst figure: 400,000 a second, 3.9 Gbit/s of 1200-byte datagrams.
// It is no guarantee on a starved machine: with the sum booked to it by streams of size 0
// besides a 500 Mbit/s stream of 1200 bytes, that stream kept 0.63-0.96 of its rate in the
// same conditions (0.98 alone), the pacer thread getting 260-490k sends a second out of its
// share of a core. Streams of size 0 at the limit, which booked ten times what the pacer can
// send, are refused outright.
inline constexpr uint64_t MAX_STREAM_DATAGRAMS_PER_SECOND = 400'000;
// One client's streams, under a bandwidth limit: two streams at the default limit (1 Gbit/s)
// of 1200-byte datagrams (101,792 a second each with the headers) fit. A prefix or a /48 may
// hold as much as a client (its share of the sum in all is smaller). Under -bwlimit 0, as for
// the egress, there is no bound per client, only the sum in all.
inline constexpr uint64_t MAX_STREAM_DATAGRAMS_PER_CLIENT_PER_SECOND = 205'000;

// A stream more than this far behind its schedule (the time its next datagram was due at the
// start, before any slip) is ended by the pacer with a line: a pacer that cannot keep up must
// not carry its backlog for hours (a schedule may be an hour long, and a saturated pacer
// stretches it without end). The bound is its own schedule (count x pause) where that is
// shorter, but never below MIN_STREAM_BEHIND_NS, so that a stall of a busy machine does not
// end short tests. A stream thus ends within its schedule plus this bound; an unpaced stream
// (no schedule) is not bounded so.
inline constexpr int64_t MAX_STREAM_BEHIND_NS = 2'000'000'000;
inline constexpr int64_t MIN_STREAM_BEHIND_NS = 200'000'000;

// ---- Sessions and records ----

// Live sessions (opened, not yet purged) of one client. A session lives 10 to 11 s; a
// client running tests back to back opens a few a second.
inline constexpr uint32_t MAX_SESSIONS_PER_CLIENT = 1000;
// Live sessions in the whole server: some 100 clients at their cap. A prefix or a party holds
// at most its share of them (shareCaps).
inline constexpr uint32_t MAX_SESSIONS = 100000;
// The last tenth of the sessions in all is kept for clients holding fewer than
// FEW_SESSIONS: a crowd of clients opening sessions as fast as it can fills the rest, yet a
// newcomer, which needs one session per test, still runs its test. A fair-share rule would
// end other clients' sessions, which are tests running; a reserve ends none. A crowd of
// clients each holding FEW_SESSIONS - 1 takes the reserve only with a thousand and more
// clients (MAX_SESSIONS / 10 / (FEW_SESSIONS - 1)).
inline constexpr uint32_t SESSIONS_RESERVED_FOR_FEW = MAX_SESSIONS / 10;
inline constexpr uint32_t FEW_SESSIONS = 10;
// Bytes of DATA records all sessions hold at most, counted as the chunks allocated for
// them (a record is 24 bytes): some 44 million records, a 1 Gbit/s upload of 1200-byte
// datagrams for 6 minutes. DATA beyond it is dropped and counted.
inline constexpr uint64_t MAX_RECORD_BYTES = uint64_t{1} << 30;

// ---- Control connections ----

// Time from accept within which a connection must deliver its whole request (16 bytes at
// most, sent at once by any client); one that does not is closed with an "Error: " line.
// Without it a peer that sends nothing holds its descriptor for ever: keep-alive probes are
// answered by any live host.
inline constexpr std::chrono::seconds CONTROL_REQUEST_DEADLINE{30};
// A reply (an export) whose reader takes no byte of it for this long is abandoned and its
// connection closed, which lets go of the records it would still send.
inline constexpr std::chrono::seconds CONTROL_REPLY_STALL_DEADLINE{30};
// How long sent data may stay unacknowledged before the kernel gives the connection up
// (TCP_USER_TIMEOUT): far above any round trip, so only a vanished peer meets it.
inline constexpr std::chrono::milliseconds CONTROL_USER_TIMEOUT{30'000};
// Connections from one client that may wait for their request (or, for an export, for a
// place under the reply budget) at once; those over it are closed at accept. Far above a
// burst of users behind one address, far below the descriptors the server has, so that one
// client sending nothing cannot take them all. Connections already answered do not count.
inline constexpr size_t MAX_WAITING_CONNECTIONS_PER_CLIENT = 1000;
// Waiting connections in all are the process's descriptor limit (RLIMIT_NOFILE, read at
// start) less this many (or a quarter of a limit below 4096, where a server with few
// descriptors serves fewer clients at once, not one), kept for the descriptors the server
// needs besides them: standard streams, the two listeners, the measurement socket and a few
// files read for metrics (some 10); the replies in progress (MAX_REPLIES) and scrape
// connections (METRICS_MAX_CONNECTIONS); and the connections answered and lingering for a
// second before they close, some 870 of them, a thousand answers a second. A prefix or a party holds at
// most its share of the whole (shareCaps); when all are taken, a newcomer holding fewer than
// the largest holder takes the place of that holder's longest waiting connection, which is
// closed. So no crowd of idle connections can keep a new client from being answered.
inline constexpr uint64_t DESCRIPTOR_RESERVE = 1024;

// ---- Replies ----

// Replies (exports) one client has in progress at once; its further export requests wait
// as waiting connections, under the request deadline, until one ends. Small fixed replies
// (acks, version, "not found") take no place: they are written at once and hold nothing.
inline constexpr size_t MAX_REPLIES_PER_CLIENT = 8;
// Replies in progress in all: 16 clients at their cap. Each holds a descriptor and its
// share of the control thread's encoding.
inline constexpr size_t MAX_REPLIES = 128;
// Memory all replies in progress may hold (the record chunks their snapshots pin, and
// their encoded pieces); a reply that would pass it waits as above. A session's chunks
// count once however many replies of it run: their snapshots share them.
inline constexpr uint64_t MAX_REPLY_BYTES = uint64_t{256} << 20;
// What the replies of one client may hold: an eighth of the whole, the records of some 1.3
// million datagrams (a 1 Gbit/s upload of 1200-byte datagrams for 13 s). A reply larger
// than that goes alone among its client's, prefix's and party's. Prefixes and parties hold
// their shares of the whole, places and bytes (shareCaps). When the whole is full, a
// newcomer that with its reply still holds less than the largest holder gets its room from
// that holder: its longest running reply is reset, so no group of slow readers can keep a
// client's export from being answered.
inline constexpr uint64_t MAX_REPLY_BYTES_PER_CLIENT = MAX_REPLY_BYTES / 8;
// A reply must end within the time it takes at MIN_REPLY_RATE bytes a second, or within
// MIN_REPLY_LIFETIME, whichever is longer, or it is reset: a reader that keeps the
// progress rule at its minimum would otherwise hold a large export's records for hours.
// Any path a measurement is worth running on carries 1 MB/s.
inline constexpr uint64_t MIN_REPLY_RATE = 1'000'000;
inline constexpr std::chrono::seconds MIN_REPLY_LIFETIME{30};
// A reply must deliver at least this much in each REPLY_PROGRESS_WINDOW, or it is
// abandoned: a reader that takes a trickle cannot hold its records for ever.
inline constexpr uint64_t MIN_REPLY_PROGRESS_BYTES = 64 << 10;
inline constexpr std::chrono::seconds REPLY_PROGRESS_WINDOW{30};

// ---- Echo ----

// Echoes sent to one client (any of its ports) per second at most, and to all clients: a
// forged source varies its port at will, so the bound that counts is the client's. An echo
// loop (two servers, or a server and another echoing service, bouncing datagrams) runs as
// fast as the path allows, on a LAN or loopback far above this, and meets it within its
// first second; the datagrams that meet it are dropped, which ends the loop. A slower loop
// costs at most this much a second. An RTT test (one echo every 10 ms by default, a few
// thousand a second at most) never meets it, nor do some hundred of them behind one NAT.
// A prefix and a party get their shares of the bound in all (PREFIX_SHARE_DIVISOR). Once the
// bound in all is reached, a party that has had fewer echoes this second than the bound over
// the parties echoed to is still answered (EchoBudget): eleven sources at their own bound
// cannot silence a client sending a hundred a second, and the sum stays under twice the
// bound. (Over a thousand parties echoed to in one second bring the share under 100/s.)
inline constexpr uint32_t MAX_ECHOES_PER_CLIENT_PER_SECOND = 10000;
inline constexpr uint32_t MAX_ECHOES_PER_SECOND = 100000;
// Counters the echo budget keeps per level, each shared by the clients (or prefixes, or
// parties) whose keyed hash falls on it: fixed tables (256 KiB each) that forged sources can
// neither grow nor switch off. A client
// meets its bound early only if it shares its counter with a client that floods echoes,
// one chance in this many, and nobody can pick a source that does (the hash's key is
// random).
inline constexpr size_t ECHO_BUDGET_SLOTS = 65536;

// ---- ICMP reports ----

// A host- or network-unreachable report ends a stream only once such reports have persisted
// this long: a roaming client's neighbour resolution fails for a moment.
inline constexpr int64_t UNREACHABLE_PERSIST_NS = 2'000'000'000;

// ---- Log lines ----

// Lines of one kind caused by datagrams or connections (short datagrams, discarded stream
// requests, read failures) written per second at most; the rest are counted and reported
// in one line when lines flow again (see LineBudget).
inline constexpr uint32_t MAX_LOG_LINES_PER_SECOND = 100;

// ---- Metrics endpoint ----

// A scrape connection has this long to deliver its request and take the reply; a scraper
// needs milliseconds, and one that sends nothing holds a descriptor no longer.
inline constexpr std::chrono::seconds METRICS_CONNECTION_DEADLINE{5};
// The longest request head read; a scraper's is some 300 bytes.
inline constexpr size_t METRICS_MAX_REQUEST_BYTES = 8192;
// Scrape connections open at once. A Prometheus pair scraping each server needs two. When
// all are taken, a newcomer whose client, prefix or party holds fewer than the largest
// holder takes the place of that holder's longest open connection, which is closed; else
// the newcomer is closed on accept.
inline constexpr size_t METRICS_MAX_CONNECTIONS = 16;
// Scrape connections of one client open at once; a prefix or party holds at most its share
// of the 16 (shareCaps: no fewer than one client's 4).
inline constexpr size_t METRICS_MAX_CONNECTIONS_PER_CLIENT = 4;
// The exposition is built at most once per this interval and served from that copy, so that
// scrapers cannot make the control thread spend more than that on it.
inline constexpr std::chrono::seconds METRICS_REBUILD_INTERVAL{1};
