#include "jobs/line_store.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <regex>

namespace vellumin::jobs {
namespace {

constexpr std::string_view kSqlite = "sqlite:";

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsPostgresUrl(const std::string& url) {
    return StartsWith(url, "postgresql://") || StartsWith(url, "postgres://");
}

}  // namespace

double SummaryRow::BoardsPerHour() const {
    return spanSeconds < 1 ? 0 : static_cast<double>(boards) * 3600.0 / spanSeconds;
}

CheckStatus CheckLineUrl(const std::string& url) {
    if (StartsWith(url, kSqlite)) {
        if (url.size() == kSqlite.size())
            return UsageRefusal("--line=sqlite: needs the path of the database file after ':'.");
        return {};
    }
    if (IsPostgresUrl(url))
        return {};
    return UsageRefusal("--line needs sqlite:PATH or a postgresql:// URL, not \"" +
                        LineNameOf(url) + "\".");
}

Checked<std::unique_ptr<LineStore>> OpenLineStore(const std::string& url) {
    if (const CheckStatus kind = CheckLineUrl(url); !kind)
        return kind.refusal();
    if (StartsWith(url, kSqlite))
        return detail::OpenSqliteStore(url, url.substr(kSqlite.size()));
    return detail::OpenPostgresStore(url);
}

std::string UnreachableWords(const std::string& reason) {
    return "the line database cannot be reached (" + reason + ")";
}

std::string NewRecordId() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // no kernel source: the clock's bits below keep ids apart
        got += static_cast<std::size_t>(n);
    }
    if (got < bytes.size()) {
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < 8; ++i)
            bytes[i] ^= static_cast<std::uint8_t>(static_cast<std::uint64_t>(now) >> (8 * i));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

namespace {

// The digits text[at, at + count) as a number, or -1.
int Digits(const std::string& text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The days from 1970-01-01 to the date (the proleptic Gregorian calendar).
std::int64_t DaysFromCivil(int year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int yoe = year - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseIsoTimeUtc(const std::string& text) {
    // What IsoTimeUtc writes, the form of every stored record, without the regex below: history
    // reads tens of thousands of them.
    if (text.size() == 24 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
        text[13] == ':' && text[16] == ':' && text[19] == '.' && text[23] == 'Z') {
        const int year = Digits(text, 0, 4);
        const int month = Digits(text, 5, 2);
        const int day = Digits(text, 8, 2);
        const int hour = Digits(text, 11, 2);
        const int minute = Digits(text, 14, 2);
        const int second = Digits(text, 17, 2);
        const int millis = Digits(text, 20, 3);
        const bool inMonth = month >= 1 && month <= 12 && day >= 1 &&
                             DaysFromCivil(year, month, 1) + day - 1 <
                                 DaysFromCivil(year + (month == 12 ? 1 : 0), month % 12 + 1, 1);
        if (year >= 0 && inMonth && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
            second >= 0 && second <= 60 && millis >= 0) {
            const std::int64_t seconds =
                DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
            return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
                   std::chrono::milliseconds(millis);
        }
    }
    static const std::regex form(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?Z?$)");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        return std::nullopt;
    const auto number = [&](std::size_t i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    std::tm utc{};
    utc.tm_year = number(1) - 1900;
    utc.tm_mon = number(2) - 1;
    utc.tm_mday = number(3);
    utc.tm_hour = number(4);
    utc.tm_min = number(5);
    utc.tm_sec = number(6);
    if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
        utc.tm_min > 59 || utc.tm_sec > 60)
        return std::nullopt;
    std::tm normal = utc;
    const std::time_t seconds = timegm(&normal);
    if (normal.tm_mday != utc.tm_mday)
        return std::nullopt;  // 31 April, 30 February
    int millis = 0;
    if (m[7].matched) {
        std::string digits = m[7].str();
        digits.resize(3, '0');
        millis = std::stoi(digits);
    }
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

std::string LineNameOf(const std::string& url) {
    // "scheme://user:secret@host" and "password=secret" in the query lose the secret.
    static const std::regex userPassword(R"(^([a-z]+://[^/@:?]*):[^/@?]*@)");
    static const std::regex passwordParameter(R"(([?&]password=)[^&]*)");
    std::string name = std::regex_replace(url, userPassword, "$1@");
    return std::regex_replace(name, passwordParameter, "$1***");
}

}  // namespace vellumin::jobs
