// The warning box of the POSIX layer: a text on standard error, its repeats
// counted. Where the Win32 code came from a POSIX call's errno, a last line
// names that call and its errno.
//
// On a terminal the text is written as the box shows it, caption first.
// Elsewhere (a pipe, a file, systemd's journal) each warning and each count
// is one line that begins with the program's name, its lines joined.
//
// A host on a line that has gone warns at every attempt, of its write and of
// its comm wait in turn. So a run of warnings, each within a second of the
// one before, keeps its last few distinct texts: each is written in full
// once, then only counted. The counts are written when the run ends (at the
// next warning, after a pause), when a text gives way to a newer one, and at
// unload. A child after fork forgets them all: a count pending then is the
// parent's to write.
#include "platform/posix/win32_posix_internal.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace qbx3172_posix {

namespace {

// "read() failed: EIO (Input/output error)"; "" without a cause.
std::string cause_text(posix_cause cause)
{
    if (!cause.call)
        return "";
    const char* name = strerrorname_np(cause.error);
    std::string number = std::to_string(cause.error);
    return std::string(cause.call) + " failed: " + (name ? name : number.c_str()) + " (" +
           strerror(cause.error) + ")";
}

// The lines of a text joined into one, each without its trailing blanks,
// empty ones left out.
std::string one_line(const std::string& text)
{
    std::string joined;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t last = end;
        while (last > start && text[last - 1] == ' ')
            --last;
        if (last > start)
            joined += (joined.empty() ? "" : " ") + text.substr(start, last - start);
        start = end + 1;
    }
    return joined;
}

// Writes one text and its cause (or ""): as they stand on a terminal, else
// as one line after the program's name. Caller holds stderr's lock.
void write_text(const std::string& text, const std::string& cause = "")
{
    if (isatty(STDERR_FILENO))
        fprintf(stderr, "%s%s%s", text.c_str(), cause.c_str(), cause.empty() ? "" : "\n");
    else
        fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, one_line(text).c_str(),
                cause.empty() ? "" : "; ", cause.c_str());
    fflush(stderr);
}

class warning_collapse {
public:
    warning_collapse() { pthread_atfork(nullptr, nullptr, forget_in_child); }

    // Writes the warning or counts it; cause is the last line, or "".
    // Caller holds stderr's lock.
    void show(const char* caption, const char* body, const std::string& cause)
    {
        const long long now = monotonic_ns();
        if (now - last_ns_ > window_ns) {
            // A new run.
            write_all_counts();
            forget();
        }
        last_ns_ = now;
        char text[text_size];
        int length = snprintf(text, sizeof text, "%s\n%s\n%s", caption, body, cause.c_str());
        // A text too long to keep is written every time.
        bool kept = length >= 0 && (size_t)length < sizeof text;
        entry* seen = kept ? find(text) : nullptr;
        if (seen) {
            ++seen->repeats;
            seen->seen_ns = now;
            return;
        }
        if (kept) {
            seen = make_room();
            memcpy(seen->text, text, (size_t)length + 1);
            seen->used = true;
        }
        size_t body_length = strlen(body);
        const char* newline = body_length > 0 && body[body_length - 1] == '\n' ? "" : "\n";
        write_text(std::string(caption) + ": " + body + newline, cause);
        if (seen)
            seen->seen_ns = now;
        last_written_ = seen;
    }

    // Every pending count written, of the text seen longest ago first.
    // Caller holds stderr's lock.
    void write_all_counts()
    {
        for (;;) {
            entry* next = nullptr;
            for (entry& e : entries_)
                if (e.repeats > 0 && (!next || e.seen_ns < next->seen_ns))
                    next = &e;
            if (!next)
                return;
            write_count(*next);
        }
    }

    void forget()
    {
        for (entry& e : entries_)
            e = entry{};
        last_written_ = nullptr;
        last_ns_ = no_warning_yet;
    }

    ~warning_collapse()
    {
        flockfile(stderr);
        write_all_counts();
        funlockfile(stderr);
    }

private:
    static constexpr long long window_ns = 1000000000LL;
    static constexpr size_t text_size = 1024;
    // Distinct texts kept in a run: the calls of one exchange that fail on a
    // line that has gone, with room to spare.
    static constexpr size_t kept_texts = 4;

    struct entry {
        char text[text_size];
        bool used;
        long long seen_ns;
        unsigned long repeats;
    };

    static void forget_in_child();

    entry* find(const char* text)
    {
        for (entry& e : entries_)
            if (e.used && strcmp(e.text, text) == 0)
                return &e;
        return nullptr;
    }

    // A free entry, else the one seen longest ago, its count written first.
    entry* make_room()
    {
        entry* oldest = &entries_[0];
        for (entry& e : entries_) {
            if (!e.used)
                return &e;
            if (e.seen_ns < oldest->seen_ns)
                oldest = &e;
        }
        write_count(*oldest);
        *oldest = entry{};
        if (last_written_ == oldest)
            last_written_ = nullptr;
        return oldest;
    }

    void write_count(entry& e)
    {
        if (e.repeats == 0)
            return;
        char count[text_size + 64];
        if (&e == last_written_) {
            snprintf(count, sizeof count, "(the last warning repeated %lu times)\n", e.repeats);
        } else {
            // Named by the first line of its text (the caption when the
            // text is empty), without trailing blanks.
            const char* body = strchr(e.text, '\n') + 1;
            const char* name = *body && *body != '\n' ? body : e.text;
            size_t length = strcspn(name, "\n");
            while (length > 0 && name[length - 1] == ' ')
                --length;
            snprintf(count, sizeof count, "(the warning \"%.*s\" repeated %lu times)\n",
                     (int)length, name, e.repeats);
        }
        write_text(count);
        e.repeats = 0;
    }

    entry entries_[kept_texts] = {};
    entry* last_written_ = nullptr;
    // When the last warning came; the first one starts a run.
    static constexpr long long no_warning_yet = LLONG_MIN / 2;
    long long last_ns_ = no_warning_yet;
};

warning_collapse warnings;

void warning_collapse::forget_in_child()
{
    warnings.forget();
}

} // namespace

void reset_warnings()
{
    flockfile(stderr);
    warnings.write_all_counts();
    warnings.forget();
    funlockfile(stderr);
}

} // namespace qbx3172_posix

using namespace qbx3172_posix;

// Caller relies on: the caption and text are shown (here on standard error,
// the repeats of recent ones counted) and the call returns as a dismissed box
// does, with IDOK.
int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT)
{
    constexpr int id_ok = 1;
    // Read before anything here can set the thread's last error.
    const std::string cause = cause_text(last_error_cause());
    // stderr's lock also serialises the collapse; lines of other writers do
    // not cut into a warning.
    flockfile(stderr);
    warnings.show(caption ? caption : "", text ? text : "", cause);
    funlockfile(stderr);
    return id_ok;
}
