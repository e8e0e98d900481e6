// The texts of marvok-sim --help that are longer than a line: what the
// program is, and how each of its larger options reads.
#pragma once

namespace marvok::sim::app {

// First half of the program description. read_command_line puts the platform's how_to_stop text
// between this and description_end, which is why it breaks off after "stops on ".
inline const char* const description =
    "Simulated instruments: a Modbus/TCP server with an instrument of its own on each\n"
    "address it listens on. An instrument serves the FPM and F measurements as input\n"
    "registers 0-1 and 4-5 (IEEE-754 single, low-order word in the lower register;\n"
    "the other input registers of 0-9 read 0) and 100 holding registers (at first 0).\n"
    "Function codes 3, 4, 6 and 16; any unit id is answered.\n"
    "Prints 'listening on ADDR:PORT' for each address once ready, then the seed of\n"
    "the run, and stops on ";

// Begins with the period that closes the sentence started in description. It also tells readers
// when --http prints its "console on" line and which exit statuses to expect.
inline const char* const description_end =
    ".\nWith --http it also serves a control API (JSON over HTTP, and a browser console)\n"
    "to read and change the running plant, and prints 'console on URL' right after the\n"
    "'listening on' lines.\n"
    "Exit status: 0 when stopped (or after --dump), 2 for a bad command line or plant\n"
    "file, an address that cannot be listened on, or more addresses than the limit on\n"
    "open descriptors allows.";

// Help for --http. Like the other option texts here, it is broken by hand into short lines, and
// edits should keep that width.
inline const char* const http_help =
    "Serve the control API and the browser console on\n"
    "ADDR:PORT ([ADDR]:PORT for IPv6; PORT 0: any free\n"
    "one), e.g. 127.0.0.1:8502: each instrument's\n"
    "settings, script and holding registers, changed\n"
    "from its next request on; its traffic as events;\n"
    "metrics. Also \"http\" in the plant file. A\n"
    "non-loopback ADDR needs --http-token.";

// The rule stated here of at least 16 printable characters and no spaces is what to_command_line
// checks through token_problem, whichever source the token came from. The two have to stay in
// agreement.
inline const char* const http_token_help =
    "Require TOKEN on every API request (Authorization:\n"
    "Bearer TOKEN, or ?token=TOKEN); 'auto' makes a\n"
    "random one, shown once in the printed URL. Needed\n"
    "to serve the API on a non-loopback address. At\n"
    "least 16 printable characters, no spaces. On a\n"
    "shared machine, where ps shows it, use\n"
    "--http-token-file or MARVOK_SIM_HTTP_TOKEN instead.";

// Matches to_command_line: MARVOK_SIM_HTTP_TOKEN is read only when neither --http-token nor
// --http-token-file was given, and only when it is not empty.
inline const char* const http_token_file_help =
    "Read the token from the first line of FILE (one only\n"
    "you can read), as --http-token takes it. Without\n"
    "either, the variable MARVOK_SIM_HTTP_TOKEN gives it.";

// The mode names listed must be the ones parse_fault accepts. An unknown mode given to --fault
// fails with a message that sends the user to this text.
inline const char* const fault_help =
    "Misbehave on every request (see --fault-rate):\n"
    "  none        answer normally (default)\n"
    "  silent      read requests, never answer\n"
    "  close       close the connection, no answer\n"
    "  reset       reset the connection (RST)\n"
    "  exception   answer with exception 04 (server\n"
    "              device failure)\n"
    "  late:MS     answer after MS milliseconds\n"
    "  split[:MS]  write the reply in two pieces, the\n"
    "              7-byte header and the rest, MS ms\n"
    "              apart (default 50)\n"
    "first-MODE (e.g. first-late:300) hits only the\n"
    "first request on each connection; later ones are\n"
    "answered normally. MS is 0..3600000.";

// Help for --fpm-wave. --f-wave's help only refers back to it, so this text covers both.
inline const char* const wave_help =
    "Move FPM around its value X (default none: constant):\n"
    "SHAPE:A:PERIOD[:PHASE] with amplitude A; PERIOD and\n"
    "PHASE take ms, s, min or h (bare: seconds). SHAPE:\n"
    "  sine      starts at X, rising\n"
    "  square    X+A for the first half period, X-A after\n"
    "  triangle  starts at X, rising, straight lines\n"
    "  ramp      from X-A up to X+A, then back at once\n"
    "Time counts from the start; PHASE shifts it. A\n"
    "negative A turns the wave upside down.\n"
    "E.g. sine:20:60s";

// Likewise --f-noise's help only refers to this text for its forms.
inline const char* const noise_help =
    "Noise on each reading of FPM (default none):\n"
    "  S, uniform:S  even in [-S, +S]\n"
    "  gaussian:S    normal, standard deviation S, cut\n"
    "                off at 4 S";

// Help for --config, with a plant file as example whose quotes are escaped for C++. It names the
// settings a file may hold besides the flags.
inline const char* const config_help =
    "Plant file (JSON), e.g.\n"
    "{\"seed\": 7, \"listen\": \"127.0.0.10-127.0.0.99\",\n"
    " \"defaults\": {\"fpm\": 350, \"fpm-wave\": \"sine:20:60s\"},\n"
    " \"instruments\": [{\"listen\": \"127.0.0.42\",\n"
    "   \"fault\": \"silent\", \"fault-rate\": 0.05}]}\n"
    "Settings are named as the flags below, without\n"
    "dashes in front. An instrument takes the built-in\n"
    "defaults, then the file's \"defaults\", then the flags\n"
    "given, then the file's \"instruments\" entries for\n"
    "its address, in file order. \"port\", \"seed\",\n"
    "\"request-timeout\", \"idle-timeout\" and\n"
    "\"max-connections\" too (the flags win). The\n"
    "addresses served: --listen's, the file's \"listen\"\n"
    "and its entries'. At most 64 MiB, a regular file.";

}  // namespace marvok::sim::app
