// progress.cpp -- the names of the stages and the console line of a long
// call (progress.h).
#include "fp_env.h"
#include "progress.h"

#include <cstdio>
#include <cstring>

namespace qorlab {
namespace {

// Character arrays rather than pointers: the tables are constant data with
// nothing to relocate.
struct stage_label {
    char name[32];
    char unit[16];
};

// Indexed by the numeric value of stage, so the rows must stand in the order of the enum; the
// assertion below checks only how many there are, and two swapped rows would still compile.
const stage_label kStages[] = {
    {"working", ""},
    {"Bernoulli tail sums", ""},
    {"future-observation tail sums", "query point"},
    {"right-censored masses", ""},
    {"tie-breaking", ""},
    {"mass sharing, nesting counts", "observation"},
    {"mass sharing", "interval"},
    {"mass placement", ""},
    {"cumulative mass bounds", "query point"},
    {"Turnbull candidate intervals", ""},
    {"Turnbull EM", "update"},
    {"Turnbull refinement", "iteration"},
    {"Turnbull fallback EM", "update"},
    {"survival bounds", "query point"},
    {"two-level sums", "grid cell"},
};
static_assert(sizeof kStages / sizeof kStages[0] == static_cast<std::size_t>(stage::count),
              "one label per stage");

// The longest entry, "Hessian and elimination", has 23 characters and fills its 24 with the
// terminator; a longer name needs a wider array.
const char kParts[][24] = {"", "probabilities", "Hessian", "elimination",
                           "Hessian and elimination", "line search", "scores"};
static_assert(sizeof kParts / sizeof kParts[0] == static_cast<std::size_t>(stage_part::count),
              "one name per part");

const stage_label& label(stage s)
{
    // A value outside the enum, or stage::count itself, falls back to entry 0, "working", instead
    // of reading past the table.
    const std::size_t k = static_cast<std::size_t>(s);
    return kStages[k < static_cast<std::size_t>(stage::count) ? k : 0];
}

// Appends to buf[0 .. room) at *at what snprintf makes of the format; the
// text is cut where the room ends.
template <class... A>
void append(char* buf, std::size_t room, std::size_t* at, const char* format, A... args)
{
    if (*at + 1 >= room) return;
    // snprintf returns the length the whole text would have had, so a cut has to be worked out
    // from it: with room 80, *at 75 and n 10, *at moves by 4 to 79, where the terminator stands.
    const int n = std::snprintf(buf + *at, room - *at, format, args...);
    if (n < 0) return;
    *at += static_cast<std::size_t>(n) < room - *at ? static_cast<std::size_t>(n) : room - 1 - *at;
}

// Writes no terminator and checks no room, so the caller sees to both; a negative k writes
// nothing.
void blanks(char* buf, std::size_t* at, int k)
{
    for (; k > 0; k--) buf[(*at)++] = ' ';
}

} // namespace

const char* stage_name(stage s) { return label(s).name; }
const char* stage_unit(stage s) { return label(s).unit; }

const char* part_name(stage_part p)
{
    const std::size_t k = static_cast<std::size_t>(p);
    return kParts[k < static_cast<std::size_t>(stage_part::count) ? k : 0];
}

int progress_text(const progress_record& r, int columns, char* buf)
{
    if (columns < 1) columns = 1;
    if (columns > kProgressMostWidth) columns = kProgressMostWidth;
    const std::size_t room = static_cast<std::size_t>(columns) + 1;
    std::size_t at = 0;
    buf[0] = '\0';
    // Whole seconds, rounded down; a negative or NaN time fails the comparison and counts as 0.
    // 125.9 gives 125, shown as "2 min 05 s".
    const long long s = r.seconds > 0.0 ? static_cast<long long>(r.seconds) : 0;
    if (s < 60)
        append(buf, room, &at, "qorlab %lld s: %s", s, stage_name(r.what));
    else
        append(buf, room, &at, "qorlab %lld min %02lld s: %s", s / 60, s % 60, stage_name(r.what));
    const char* unit = stage_unit(r.what);
    if (unit[0] != '\0' && (r.done > 0 || r.budget > 0)) {
        append(buf, room, &at, ", %s %lld", unit, r.done);
        if (r.budget > 0)
            append(buf, room, &at, "/%lld", r.budget);
    }
    if (r.round > 0)
        append(buf, room, &at, ", cycle %lld", r.round);
    if (r.active >= 0)
        append(buf, room, &at, ", %lld active", r.active);
    const char* part = part_name(r.part);
    if (part[0] != '\0')
        append(buf, room, &at, ", %s", part);
    return static_cast<int>(at);
}

int progress_console(progress_record& r, bool last, char* buf)
{
    progress_host_state& h = r.host;
    std::size_t at = 0;
    buf[0] = '\0';
    if (last) {
        // No line stands on the console, so there is nothing to blank out; a second closing call
        // also ends here.
        if (h.width == 0)
            return 0;
        buf[at++] = '\r';
        blanks(buf, &at, h.width);
        buf[at++] = '\r';
        buf[at] = '\0';
        h.width = 0;
        return static_cast<int>(at);
    }
    // Negated so that a NaN time prints nothing either.
    if (!(r.seconds >= kProgressAfter))
        return 0;
    // The interval applies only once a line stands; the first one is not held back by shown_at,
    // which starts at 0.
    if (h.width > 0 && r.seconds - h.shown_at < kProgressEvery)
        return 0;
    buf[at++] = '\r';
    const int n = progress_text(r, h.columns > 0 ? h.columns : kProgressWidth, buf + at);
    at += static_cast<std::size_t>(n);
    // Blanks over the rest of a longer line before.
    blanks(buf, &at, h.width - n);
    buf[at] = '\0';
    // The width only grows while the line stands: after 60 characters, a text of 50 gets 10 blanks
    // and the width stays 60, so the closing call clears everything written.
    if (n > h.width) h.width = n;
    h.shown_at = r.seconds;
    return static_cast<int>(at);
}

} // namespace qorlab
