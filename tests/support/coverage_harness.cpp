// Linked into every image test: with PANEL_COVERAGE=FOLDER in the
// environment (scripts/coverage.sh), each panel the test makes records its
// coverage and writes its lcov tracefile into FOLDER when it goes, named
// after the test program, the process and the panel, with the test's name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "coverage.h"
#include "panel.h"

namespace {

class CoverageHarness : public sim::Panel::Watcher {
public:
    explicit CoverageHarness(std::string folder) : folder_(std::move(folder)) {}

    void made(sim::Panel& panel) override
    {
        try {
            covered_[&panel] = std::make_unique<coverage::Coverage>(panel.machine(), panel.image());
        } catch (const std::exception& e) {
            std::cerr << "coverage: " << e.what() << "\n";
        }
    }
    void ending(sim::Panel& panel) override
    {
        auto it = covered_.find(&panel);
        if (it == covered_.end()) return;
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "image";
        const std::string path = (std::filesystem::path(folder_) / (program() + "-" + std::to_string(getpid()) + "-" +
                                                                    std::to_string(next_++) + ".info"))
                                     .string();
        try {
            it->second->write(path, name);
        } catch (const std::exception& e) {
            std::cerr << "coverage: " << e.what() << "\n";
        }
        covered_.erase(it);
    }

private:
    static std::string program()
    {
        std::error_code ignored;
        return std::filesystem::read_symlink("/proc/self/exe", ignored).filename().string();
    }
    std::string folder_;
    std::map<sim::Panel*, std::unique_ptr<coverage::Coverage>> covered_;
    unsigned next_ = 0;
};

// Set up before main(): the tests' panels are all made after it.
const bool g_watching = [] {
    const char* folder = std::getenv("PANEL_COVERAGE");
    if (folder == nullptr || *folder == '\0') return false;
    static CoverageHarness harness(folder);
    sim::Panel::setWatcher(&harness);
    return true;
}();

}  // namespace
