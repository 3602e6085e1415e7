/*
 * Holds the whole manual as one compile-time string and hands out views of it, either complete or
 * cut down to the part about commands by searching for the section headings. Because both come
 * from the same text, the list shown by the "help" command cannot drift from the one in the full
 * help. Neither function copies or allocates; the driver builds its own std::string from the
 * section before writing it to standard error.
 */
#include "tools/sim/sim_help.h"

namespace {

// As a raw string it needs no escapes: quotes, the backslash in the printf example and the line
// breaks appear just as typed, and a closing parenthesis directly followed by a quote would end it
// early. Limits named in the text are enforced elsewhere and have to change together with it: 4096
// bytes is CLineSplitter::kMaxLine, panes 0 to 4 and the value ranges come from ParseSet, 1 to 99
// adapters and 3600000 ms from ApplyProgramOption.
constexpr std::string_view kHelp = R"(NAME
    nimbrel-sim - simulated Nimbrel USB weather-sensor adapter

SYNOPSIS
    nimbrel-sim [OPTION]...

DESCRIPTION
    Publishes one or more simulated adapters in the adapter driver's namespace
    (directories and FIFOs) and answers every 64-byte request read from an
    adapter's PIPE01 with one 64-byte report written to its PIPE00. While it
    runs it reads commands, one per line, from standard input. It unplugs
    every adapter and exits 0 on SIGINT, SIGTERM, end of input or "quit".

    Started without options it plugs one adapter, sim01, reporting +21 oC,
    45 %, 757 mm of mercury, panes 0, no RS485 error, serial 0.0.0 - 0.

    Namespace root: $XDG_RUNTIME_DIR/nimbrel when XDG_RUNTIME_DIR is an
    absolute path, otherwise /tmp/nimbrel-<uid>. Adapters appear in
    <root>/interfaces/{3c8f1d2e-5a47-4b9c-9e61-0d2f7b84a5c3}/ as directories
    usb#vid_1209&pid_7a3e#<instance>. The monitor enumerates them in byte
    order of these names, so the instance names set an adapter's index.
    The root, interfaces/ and the class directory must be directories of
    this user (not symbolic links) with no access for group or others; the
    simulator refuses to start otherwise and says which and why. A device
    directory left by a driver that was killed (nobody reads its PIPE01) is
    removed at start and when its name is plugged; a live one never is.

OPTIONS
    --root DIR          use DIR as the namespace root (missing parts are
                        created with mode 0700)
    --instance NAME     plug an adapter named NAME; repeat for several.
                        NAME: 1 to 64 letters, digits and _ (default: sim01)
    --count N           plug N adapters named sim01 ... simNN (1 to 99)
    --foreign NAME      also plug an interface of the adapter's class that is
                        not a Nimbrel: usb#vid_0000&pid_0000#NAME (it answers
                        like an adapter; a monitor must ignore it)
    --no-plug           start with nothing plugged; "plug" plugs the adapters
                        the options name
    --delay MS          plug only after MS milliseconds (0 to 3600000)
    --trace FILE        append one line per request read to FILE (a regular
                        file of this user's, not a symbolic link):
                        "<monotonic microseconds> <instance> <answer>", the
                        answer being "report", "short N", "split N",
                        "extra N", "stall" or "dropped" (PIPE00 full);
                        the clock is CLOCK_MONOTONIC
    --temp N            air temperature, oC (-32768 to 32767; default 21)
    --hum N             relative humidity, % (-32768 to 32767; default 45)
    --press N           pressure, mm of mercury (0 to 65535; default 757)
    --pane I N          number for status pane I (0 to 4), N -32768 to 32767
    --error W           RS485 error word (0 to 65535, e.g. 0x8000)
    --serial A B C D    serial bytes in the order shown, "s/n - A.B.C - D"
    --short N           answer every request with only N bytes (1 to 63)
    --stall             read requests but answer none
    --nopipe01 missing|noreader
                        plug adapters whose PIPE01 cannot be opened
    -h, --help          show this text and exit
    Numbers are decimal or 0x hexadecimal; a one-value option may also be
    written --temp=-5.

COMMANDS
    [@NAME] set temp N | hum N | press N | pane I N | error W | serial A B C D
        change a reading; the next report carries it
    [@NAME] short N [once]
        answer with only the first N bytes (1 to 63) of the report, until
        "resume", or for the next request only with "once"
    [@NAME] split N [once]
        answer with the first N bytes (1 to 63) of the report and write
        the rest just before the next answer, as a driver that lost the
        framing would; until "resume", or once
    [@NAME] extra N [once]
        write N surplus bytes (1 to 64) after each report, in the same
        write; until "resume", or once
    [@NAME] stall
        read requests but answer none, until "resume"
    [@NAME] nopipe01 missing|noreader
        make PIPE01 impossible to open: remove it (ENOENT), or keep it
        but hold no read end (a writer's non-blocking open gets ENXIO)
    [@NAME] resume
        end short, split, extra, stall and nopipe01: answer normally again
    help
        answer "ok" and write this list of commands to standard error
    plug [NAME]
        plug the adapter NAME (a new one if the name is unknown); without
        NAME, plug again every adapter that is unplugged
    unplug [NAME]
        unplug the adapter NAME; without NAME, every plugged adapter
    foreign NAME
        plug an interface of the class without the hardware id
    list
        answer "ok" and, in enumeration order, NAME:STATE:REQUESTS for every
        adapter, STATE being plugged or unplugged
    quit
        unplug everything and exit 0

    With "@NAME" a state command changes that adapter only; without it, it
    changes every adapter, plugged or not, and adapters plugged later.
    A line longer than 4096 bytes is discarded and answered "error".
    Every command line is answered by one line on standard output: "ok"
    (for list, followed by the adapters) once the command has taken effect,
    or "error" with the reason on standard error. Blank lines and lines
    starting with # are ignored and not answered.

EXAMPLES
    nimbrel-sim
    nimbrel-sim --temp -5 --hum 80 --serial 12 34 56 78
    nimbrel-sim --count 3 --trace /tmp/requests.txt
    nimbrel-sim --instance B --no-plug    then "plug B", "unplug B"
    printf 'set error 0x8000\n' | nimbrel-sim    (exits at end of input)

    Commands:
        set temp -5
        set pane 3 -7
        @sim02 set serial 1 2 3 4
        short 10 once
        stall
        resume
        nopipe01 noreader
        unplug
        plug sim01

EXIT STATUS
    0 after a clean stop, 1 when the namespace cannot be set up or is not
    this user's alone, or the trace file cannot be used, 2 for a bad option.
)";

}  // namespace

// The view points into a string literal, which lives as long as the program, so a caller may keep
// it without copying.
std::string_view HelpText() { return kHelp; }

// Returns the part from the COMMANDS heading up to the blank line before EXAMPLES, leaving out
// options, examples and exit status. Both headings must stay in the text, in this order, for the
// cut to work.
std::string_view CommandsHelpText() {
  // The line end in the pattern ties the match to the heading, which is itself part of the result.
  // Without that heading find would return npos, and the substr below would throw
  // std::out_of_range.
  const std::size_t start = kHelp.find("COMMANDS\n");
  // The first line end in the pattern is that of the blank line, so the cut falls right behind the
  // last sentence's own line end. The section thus finishes with one line end and no empty line;
  // searching for the bare heading would add one.
  const std::size_t end = kHelp.find("\nEXAMPLES\n");
  // substr wants a length, not an end position: a section from 100 to 250 is 150 characters long.
  // If the EXAMPLES heading were gone, end would be npos and the huge length would be clamped,
  // giving everything up to the end of the manual.
  return kHelp.substr(start, end - start);
}
