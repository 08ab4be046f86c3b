/*
 * Checks which base folder a program start works in and how that folder is first filled.
 * choose_base_dir gets the folder of the executable and an optional folder named by the user;
 * shipped templates beside the executable mark an installation, and without them it counts as a
 * build folder. The fixture lays out both kinds under one scratch root and controls HOME and the
 * policy variable, which also steer the choice. The resulting base_dir and template_dir then go to
 * ensure_bootstrap, and one test runs that twice to show that edits survive.
 */
#include "app_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootstrap.h"
#include "policy_loader.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A throw-away root with an installed layout (prefix/bin beside
// prefix/share/mireval-masking/templates), a build folder and a home.
class BaseChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("mireval_paths_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "prefix/bin");
        fs::create_directories(templates() / "resources");
        // Ships the policy but no dictionaries, which makes the bootstrap test go through both
        // sources: the shipped file and the built-in text.
        std::ofstream(templates() / "resources/masking_policy.yaml") << "# shipped policy\n";
        fs::create_directories(root_ / "build/src/cli");
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", (root_ / "home").c_str(), 1);
        // A policy folder set in the caller's environment would win over the per-user and build
        // folders that several tests expect.
        unsetenv(POLICY_DIR_ENV);
    }
    void TearDown() override {
        setenv("HOME", old_home_.c_str(), 1);
        // The environment belongs to the whole process, and the empty-variable test leaves the
        // variable present, so it is removed before other tests run.
        unsetenv(POLICY_DIR_ENV);
        fs::remove_all(root_);
    }
    fs::path templates() const { return root_ / "prefix/share/mireval-masking/templates"; }
    std::string installed_bin() const { return (root_ / "prefix/bin").string(); }
    std::string build_dir() const { return (root_ / "build/src/cli").string(); }
    std::string per_user() const { return (root_ / "home/.config/Mireval_Masking").string(); }

    fs::path root_;
    std::string old_home_;
};

TEST_F(BaseChoiceTest, OptionThenEnvironmentThenBuildFolderOrPerUser) {
    struct Case {
        const char* name;
        bool installed;
        std::string option;
        std::string env;
        BaseSource source;
        std::string base;
    };
    // The folder need not exist: the table compares the chosen path and creates nothing.
    const std::string central = "/srv/policy";
    const Case cases[] = {
        {"build folder", false, "", "", BaseSource::build_folder, build_dir()},
        {"installed", true, "", "", BaseSource::per_user, per_user()},
        {"installed, central folder", true, "", central, BaseSource::environment, central},
        {"build folder, central folder", false, "", central, BaseSource::environment, central},
        {"option beats the environment", true, "/tmp/mine", central, BaseSource::option, "/tmp/mine"},
        {"option in the build folder", false, "/tmp/mine", "", BaseSource::option, "/tmp/mine"},
    };
    for (const auto& c : cases) {
        // Each row puts the variable into its own state, because a value set by an earlier row
        // would otherwise stay in force.
        if (c.env.empty()) {
            unsetenv(POLICY_DIR_ENV);
        } else {
            setenv(POLICY_DIR_ENV, c.env.c_str(), 1);
        }
        const BaseChoice got = choose_base_dir(c.installed ? installed_bin() : build_dir(), c.option);
        EXPECT_EQ(got.source, c.source) << c.name;
        EXPECT_EQ(got.base_dir, c.base) << c.name;
        // Whoever names the folder, an installed program still fills it from
        // its shipped templates; a build folder has none.
        EXPECT_EQ(got.template_dir, c.installed ? fs::weakly_canonical(templates()).string() : "") << c.name;
    }
}

TEST_F(BaseChoiceTest, EmptyVariableCountsAsUnset) {
    // The variable is present but empty here, so getenv returns a valid pointer to "" and a null
    // check alone would take it for a chosen folder.
    setenv(POLICY_DIR_ENV, "", 1);
    EXPECT_EQ(choose_base_dir(installed_bin()).source, BaseSource::per_user);
}

TEST_F(BaseChoiceTest, ShareFolderWithoutThePolicyTemplateIsNotAnInstallation) {
    // The folders stay in place; the policy template alone decides whether this is an
    // installation.
    fs::remove(templates() / "resources/masking_policy.yaml");
    EXPECT_EQ(installed_template_dir(installed_bin()), "");
    EXPECT_EQ(choose_base_dir(installed_bin()).source, BaseSource::build_folder);
}

// The first installed start fills the per-user folder from the shipped
// templates (built-in text for a template the package lacks); the next start
// changes nothing, so the user's edits survive.
TEST_F(BaseChoiceTest, InstalledFirstStartCopiesTheShippedTemplates) {
    const BaseChoice choice = choose_base_dir(installed_bin());
    // Both values must come from the same choice, since template_dir tells the bootstrap where to
    // copy from.
    const auto first = ensure_bootstrap(choice.base_dir, choice.template_dir);
    for (const auto& [path, created] : first) EXPECT_TRUE(created) << path;
    const fs::path user = per_user();
    EXPECT_EQ(slurp(user / "resources/masking_policy.yaml"), "# shipped policy\n");
    EXPECT_EQ(slurp(user / "resources/dict/custom_companies.txt"), CUSTOM_COMPANIES_TEMPLATE);
    EXPECT_TRUE(fs::exists(user / "audit_log.jsonl"));
    // Nothing may be created beside the installed executable, a place that an ordinary user often
    // cannot write to.
    EXPECT_FALSE(fs::exists(root_ / "prefix/bin/resources"));

    // Append mode keeps the copied text, so the final check proves that both the template and the
    // added line are still there.
    std::ofstream(user / "resources/dict/custom_companies.txt", std::ios::app) << "架空商事\n";
    const auto second = ensure_bootstrap(choice.base_dir, choice.template_dir);
    for (const auto& [path, created] : second) EXPECT_FALSE(created) << path;
    EXPECT_EQ(slurp(user / "resources/dict/custom_companies.txt"),
              std::string(CUSTOM_COMPANIES_TEMPLATE) + "架空商事\n");
}

TEST_F(BaseChoiceTest, BuiltinTemplatesAreTheFiveFilesInOrder) {
    const auto t = builtin_templates();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].first, "resources/masking_policy.yaml");
    EXPECT_EQ(t[0].second, std::string(POLICY_TEMPLATE));
    EXPECT_EQ(t[4].first, "resources/dict/custom_keywords.txt");
}

}  // namespace
}  // namespace mireval
