// The file an encoder command followed by a video output writes, as the shell
// that runs it opens it: in the folder the command changed to, or not known
// at load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Utils/Files/encoder_names.h"

namespace {

// An environment variable set (or unset, for null) for a scope.
class EnvFor {
public:
    EnvFor(const char* name, const char* value) : name_(name) {
        if (const char* was = std::getenv(name)) was_ = was;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvFor() {
        if (was_) ::setenv(name_, was_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvFor(const EnvFor&) = delete;
    EnvFor& operator=(const EnvFor&) = delete;

private:
    const char* name_;
    std::optional<std::string> was_;
};

TEST(EncoderTarget, AFolderChangeIsComposedWhenPlainlyKnownAndRefusedOtherwise) {
    struct Row {
        const char* command;
        const char* output;
        const char* file;     // the file watched (the shell opens it); null: not known at load
        const char* unknown;  // part of why not
        const char* cdpath = nullptr;
    };
    const Row rows[] = {
        {"cd vids && cat > ./", "s.yaml", "vids/./s.yaml", ""},
        {"cd sub && cat > ../", "c.yaml", "sub/../c.yaml", ""},
        {"cd a && cd b && cat > ./", "x", "a/b/./x", ""},
        // cd reads ".." as the folder before it, whatever links lie along the way.
        {"cd a/b/.. && cat > ./", "x", "a/./x", ""},
        {"cd /srv/v && cat > ./", "x", "/srv/v/./x", ""},
        {"cd ~/v && dd status=none of=", "x", "/home/u/v/x", ""},
        {"cd 'my vids' 2>/dev/null && cat >-", "o.raw", "my vids/-o.raw", ""},
        {"cd a &&\ncd b && cat >", "x", "a/b/x", ""},
        {"cd v || exit 1; cat > ./", "x", "v/./x", ""},
        // A subshell, a background list: their folder changes stay theirs.
        {"cd a && (cd b; true) && cat > ./", "x", "a/./x", ""},
        {"cd a || exit; cd b & cat > ./", "x", "a/./x", ""},
        {"pushd a && pushd b && popd && cat > ./", "x", "a/./x", ""},
        {"cd && cat > ./", "x", nullptr, "with \"cd\", which names no plain folder"},
        {"cd - && cat > ./", "x", nullptr, "with \"cd -\", which names no plain folder"},
        {"cd \"$D\" && cat > ./", "x", nullptr, "with \"cd \\\"$D\\\"\": it holds \"$\", which the shell expands"},
        {"cd v; cat > ./", "x", nullptr, "with \"cd v\", and goes on where it was if that fails"},
        {"cd v\ncat > ./", "x", nullptr, "with \"cd v\", and goes on where it was if that fails"},
        {"true || cd v && cat > ./", "x", nullptr, "which the commands joined with \"||\" before it may skip"},
        {"cd v || cat > ./", "x", nullptr, "what runs after it depends on the commands joined with \"||\""},
        {"cd v | cat > ./", "x", nullptr, "in a pipeline, which may run in a shell of its own"},
        {"{ cd v; } && cat > ./", "x", nullptr, "inside a function, a group or a compound command"},
        {"f() { cd v; }; f && cat > ./", "x", nullptr, "inside a function, a group or a compound command"},
        {"popd && cat > ./", "x", nullptr, "with \"popd\", back to a folder the command did not push"},
        {"! cd v && cat > ./", "x", nullptr, "negated by \"!\""},
        {"cd v && cat > ./", "x", nullptr, "with \"cd v\", which looks the folder up in CDPATH", "/srv"},
        // An output given as an argument of its own: a plain name is the
        // run's (the encoder passes it as an absolute path), one that the
        // program opens as a file is opened in the folder changed to.
        {"cd v && ffmpeg -i - ", "file:s.yaml", "v/s.yaml", ""},
        {"cd v && ffmpeg -i - ", "s.yaml", "s.yaml", ""},
        {"cd \"$D\" && ffmpeg -i - ", "file:s.yaml", nullptr, "it holds \"$\", which the shell expands"},
        {"cd \"$D\" && ffmpeg -i - ", "s.yaml", "s.yaml", ""},
        // A name attached to an option; a comment that a joined line starts.
        {"sort -o", "c.yaml", nullptr, "it begins with \"-\": a program reads it as the option \"-o\""},
        {"cat > case.yaml \\\n#", "v.mp4", nullptr, "it is part of a comment"},
    };
    const EnvFor home("HOME", "/home/u");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        const EnvFor cdpath("CDPATH", row.cdpath);
        const files::EncoderTarget target = files::encoderTarget(row.command, row.output);
        EXPECT_EQ(target.ownArgument, row.command[std::string(row.command).size() - 1] == ' ');
        if (row.file) {
            EXPECT_EQ(target.unknown, "");
            EXPECT_EQ(files::watchedFile(target), row.file);
        } else {
            EXPECT_NE(target.unknown.find(row.unknown), std::string::npos) << target.unknown;
            EXPECT_TRUE(target.names.empty());
        }
    }
}

}  // namespace
