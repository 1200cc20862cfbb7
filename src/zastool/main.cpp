// zastool: lists, extracts, creates, updates and checks .zas archives, with
// subcommands in the manner of tar and 7-Zip.
#include "Tool.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#endif

namespace {

using tool::Options;

const char kUsage[] =
    "Usage: zastool COMMAND [OPTION...] ARCHIVE [OPERAND...]\n"
    "\n"
    "Commands (each with its one-letter alias):\n"
    "  list, l     ARCHIVE [PATTERN...]      list the entries\n"
    "  extract, x  ARCHIVE [PATTERN...]      extract entries (all without patterns)\n"
    "  cat, p      ARCHIVE NAME...           write entries' bytes to standard output\n"
    "  create, c   ARCHIVE SOURCE...         write a new archive of files and directories\n"
    "  update, u   ARCHIVE SOURCE...         add new and changed files (alias a too)\n"
    "  delete, d   ARCHIVE PATTERN...        remove entries\n"
    "  rename, r   ARCHIVE OLD NEW           rename an entry or a directory (alias rn too)\n"
    "  test, t     ARCHIVE                   decode every entry\n"
    "  diff, f     ARCHIVE DIR               compare the entries with a directory\n"
    "\n"
    "Options:\n"
    "  -C DIR               extract into DIR; create and update from DIR\n"
    "  -l, --long           list: date, size, stored size, storage and ratio\n"
    "      --json           list: one JSON object per entry and line\n"
    "      --keep           extract: never replace an existing file\n"
    "      --newer          extract: replace only files older than the entry\n"
    "      --exclude GLOB   create, update: leave out what matches (repeatable)\n"
    "      --store          create, update: store files as they are (default)\n"
    "      --compress       create, update: compress every file\n"
    "      --compress-smaller  create, update: compress where that is smaller\n"
    "      --move           create: delete the sources once the archive is safe\n"
    "      --content        diff: compare the bytes, not size and date\n"
    "  -q, --quiet          no progress display, no warnings\n"
    "  -v, --verbose        name every entry handled\n"
    "  -h, --help           this text\n"
    "  -V, --version        the version of zastool and its library\n"
    "  --                   ends the options\n"
    "\n"
    "Patterns are globs (*, ?, [...]) on '/'-separated names, letter case\n"
    "ignored; a pattern naming a directory selects everything below it.\n"
    "Exit status: 0 success, 1 some entries failed, differ or were damaged,\n"
    "2 usage error or a failure that stopped the run.\n";

// Reports the message, adds the help hint and returns tool::kFatal, so each caller in main can
// return the result straight as the exit status.
int usageError(const std::string& message) {
    tool::error(message);
    std::fprintf(stderr, "Try 'zastool --help' for more information.\n");
    return tool::kFatal;
}

// Describes one subcommand; unused alias slots are nullptr, and for rename least and most are both
// 3: archive, old name and new name.
struct Command {
    const char* name;
    const char* aliases[2];
    int (*run)(const Options&);
    std::size_t least; // operands at least, archive included
    std::size_t most;  // 0: no limit
};

const Command kCommands[] = {
    {"list", {"l", nullptr}, tool::runList, 1, 0},
    {"extract", {"x", nullptr}, tool::runExtract, 1, 0},
    {"cat", {"p", nullptr}, tool::runCat, 2, 0},
    {"create", {"c", nullptr}, tool::runCreate, 2, 0},
    {"update", {"u", "a"}, tool::runUpdate, 2, 0},
    {"delete", {"d", nullptr}, tool::runDelete, 2, 0},
    {"rename", {"r", "rn"}, tool::runRename, 3, 3},
    {"test", {"t", nullptr}, tool::runTest, 1, 1},
    {"diff", {"f", nullptr}, tool::runDiff, 2, 2},
};

// Compares the word exactly, letter case included, against each name and then its aliases in table
// order; an unknown word gives nullptr.
const Command* findCommand(const std::string& word) {
    for (const Command& command : kCommands) {
        if (word == command.name)
            return &command;
        for (const char* alias : command.aliases)
            if (alias != nullptr && word == alias)
                return &command;
    }
    return nullptr;
}

// Which options each command takes.
bool allowed(const std::string& command, const std::string& option) {
    // Each command list is padded with spaces so a lookup of " command " matches only whole names.
    static const struct {
        const char* option;
        const char* commands;
    } kAllowed[] = {
        {"-C", " extract create update "},
        {"--long", " list "},
        {"--json", " list "},
        {"--keep", " extract "},
        {"--newer", " extract "},
        {"--exclude", " create update "},
        {"--store", " create update "},
        {"--compress", " create update "},
        {"--compress-smaller", " create update "},
        {"--move", " create "},
        {"--content", " diff "},
    };
    // For --move with create, " create " is found in " create "; options absent from the table,
    // such as --quiet, --verbose or unknown names, pass here and are judged later.
    for (const auto& entry : kAllowed)
        if (option == entry.option)
            return std::strstr(entry.commands, (" " + command + " ").c_str()) != nullptr;
    return true;
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Puts standard output in binary mode so bytes written by cat are not altered by newline
    // translation.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    Options options;
    const Command* command = nullptr;
    bool optionsEnded = false;
    // Options and operands may be interleaved: the first word that is not an option names the
    // command and every later one is an operand.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // A lone "-" is shorter than two characters and so counts as an operand, as does every
        // word after "--".
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            if (command == nullptr) {
                command = findCommand(word);
                if (command == nullptr)
                    return usageError("unknown command '" + word + "'");
                // Stores the canonical name even when an alias was typed, so allowed() and the
                // messages see "update" for "a".
                options.command = command->name;
            } else {
                options.words.push_back(word);
            }
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Help and version end the run at once with success; words after them are not examined.
        if (word == "-h" || word == "--help") {
            std::fputs(kUsage, stdout);
            return tool::kOk;
        }
        if (word == "-V" || word == "--version") {
            std::printf("zastool %s (libzas %s)\n", ZAS_VERSION_STRING, zas_version_string());
            return tool::kOk;
        }
        // The option's name and, for those that take one, its value.
        std::string name = word;
        std::string value;
        bool hasValue = false;
        // Long options may carry their value after '=': "--exclude=*.tmp" gives the name
        // "--exclude" and the value "*.tmp".
        if (word.rfind("--", 0) == 0) {
            if (const std::size_t equals = word.find('='); equals != std::string::npos) {
                name = word.substr(0, equals);
                value = word.substr(equals + 1);
                hasValue = true;
            }
        } else if (word.size() > 2 && word[1] == 'C') {
            name = "-C";
            value = word.substr(2);
            hasValue = true;
        }
        // Spellings are folded into one name per option here, so the value checks, allowed() and
        // the dispatch below compare only one form.
        if (name == "--directory")
            name = "-C";
        if (name == "-l")
            name = "--long";
        if (name == "-q")
            name = "--quiet";
        if (name == "-v")
            name = "--verbose";
        // Only -C and --exclude take values; any other option given with '=' is rejected, and a
        // missing value may come from the next argument, which ++i then skips.
        const bool takesValue = name == "-C" || name == "--exclude";
        if (takesValue && !hasValue) {
            if (i + 1 >= argc)
                return usageError("option '" + word + "' needs a value");
            value = argv[++i];
        } else if (!takesValue && hasValue) {
            return usageError("option '" + name + "' takes no value");
        }
        // Options after the command are checked at once; those before it are checked after the
        // loop from what they set.
        if (command != nullptr && !allowed(options.command, name))
            return usageError("option '" + word + "' does not apply to " + options.command);
        if (name == "-C") {
            // An empty value, as from "--directory=", is rejected rather than taken as a
            // directory.
            if (value.empty())
                return usageError("option -C needs a directory");
            options.directory = value;
        } else if (name == "--exclude") {
            // Patterns are normalised once here, so later matching works on the normalised form.
            options.excludes.push_back(tool::normalisedPattern(value));
        } else if (name == "--long") {
            options.longListing = true;
        } else if (name == "--json") {
            options.json = true;
        } else if (name == "--keep") {
            options.keep = true;
        } else if (name == "--newer") {
            options.newer = true;
        } else if (name == "--store") {
            // The three storage options share one field, so the last one given wins.
            options.storage = ZAS_STORE;
        } else if (name == "--compress") {
            options.storage = ZAS_COMPRESS;
        } else if (name == "--compress-smaller") {
            options.storage = ZAS_COMPRESS_SMALLER;
        } else if (name == "--move") {
            options.move = true;
        } else if (name == "--content") {
            options.content = true;
        } else if (name == "--quiet") {
            options.quiet = true;
        } else if (name == "--verbose") {
            // Counts repetitions, so -v -v gives a level of 2.
            ++options.verbose;
        } else {
            return usageError("unknown option '" + word + "'");
        }
    }
    if (command == nullptr)
        return usageError("no command given");
    // Options given before the command are checked now.
    const std::pair<bool, const char*> given[] = {
        {!options.directory.empty(), "-C"},       {options.longListing, "--long"},
        {options.json, "--json"},                 {options.keep, "--keep"},
        {options.newer, "--newer"},               {!options.excludes.empty(), "--exclude"},
        {options.storage != ZAS_STORE, "--compress"}, {options.move, "--move"},
        {options.content, "--content"},
    };
    // Options before the command are recovered from their effects, so --store and
    // --compress-smaller appear under the name --compress, and a storage equal to ZAS_STORE is not
    // flagged at all.
    for (const auto& [set, name] : given)
        if (set && !allowed(options.command, name))
            return usageError(std::string("option '") + name + "' does not apply to " + options.command);
    // These pairs are rejected whatever their order on the line.
    if (options.keep && options.newer)
        return usageError("--keep and --newer exclude each other");
    if (options.longListing && options.json)
        return usageError("--long and --json exclude each other");
    // words[0] is the archive, and least counts it among the operands.
    if (options.words.empty())
        return usageError(options.command + ": no archive given");
    if (options.words.size() < command->least)
        return usageError(options.command + ": too few operands");
    // A most of 0 means no limit; otherwise the message names the first surplus operand, so diff
    // given archive, dir and extra reports words[2], "extra".
    if (command->most != 0 && options.words.size() > command->most)
        return usageError(options.command + ": unexpected operand '" + options.words[command->most] + "'");
    // The command's return value becomes the process exit status.
    return command->run(options);
}
