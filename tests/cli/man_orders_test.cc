// bootvar(3) lists the argument tests of each operation in the order in
// which the library makes them (src/client/refusals.h): one numbered item per
// test, naming the arguments it reads and the result it gives, and no
// operation, item or result that the library does not have.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "src/client/refusals.h"

namespace {

struct Declared {
    const char *op;
    std::span<const bv::refusal> order;
};

const Declared kDeclared[] = {
    {"bootvar_get_uri", bv::kGetUriOrder},
    {"bootvar_is_set", bv::kIsSetOrder},
    {"bootvar_chk_img", bv::kChkImgOrder},
    {"bootvar_check_var", bv::kCheckVarOrder},
    {"bootvar_check_img_uri", bv::kCheckImgUriOrder},
    {"bootvar_query_init", bv::kQueryInitOrder},
    {"bootvar_query", bv::kQueryOrder},
};

const std::map<bootvar_result, std::string> kResultNames = {
    {BOOTVAR_ERR_NOMEM, "BOOTVAR_ERR_NOMEM"},
    {BOOTVAR_ERR_BAD_RESPONSE, "BOOTVAR_ERR_BAD_RESPONSE"},
    {BOOTVAR_ERR_INVALID_ARG, "BOOTVAR_ERR_INVALID_ARG"},
    {BOOTVAR_ERR_TOO_LONG, "BOOTVAR_ERR_TOO_LONG"},
};

// One numbered item as the page has it: the arguments it sets in italics
// and the result codes it names.
struct Item {
    int number = 0;
    std::set<std::string> args;
    std::set<std::string> results;
};

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

void read_line(const std::string &line, Item &item) {
    static const std::regex code("BOOTVAR_ERR_[A-Z_]+");
    for (std::sregex_iterator m(line.begin(), line.end(), code), end; m != end; ++m)
        item.results.insert(m->str());
    // .I sets all its words in italics, .IR the first, third..., .RI the
    // second, fourth...; inline \fI...\fP alike.
    const std::vector<std::string> w = words(line);
    if (w.empty()) return;
    if (w[0] == ".I") {
        for (size_t i = 1; i < w.size(); ++i) item.args.insert(w[i]);
    } else if (w[0] == ".IR" || w[0] == ".RI") {
        for (size_t i = w[0] == ".IR" ? 1 : 2; i < w.size(); i += 2) item.args.insert(w[i]);
    }
    static const std::regex inline_italic(R"(\\fI([A-Za-z_0-9]+)\\f[PR])");
    for (std::sregex_iterator m(line.begin(), line.end(), inline_italic), end; m != end; ++m)
        item.args.insert((*m)[1]);
}

// The numbered lists of the page's "Argument tests", by operation.
std::map<std::string, std::vector<Item>> lists_of(const std::string &page) {
    std::ifstream in(page);
    EXPECT_TRUE(in) << "cannot read " << page;
    static const std::regex header(R"(^\.BR (bootvar_[a-z_]+) \(\):$)");
    static const std::regex numbered(R"(^\.IP ([0-9]+)\.( .*)?$)");
    static const std::regex ends_item(R"(^\.(IP|PP|LP|P|PD|TP|SS|SH|na|ad)( .*)?$)");
    std::map<std::string, std::vector<Item>> lists;
    bool in_section = false;
    std::vector<Item> *list = nullptr;
    Item *item = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SS ", 0) == 0 || line.rfind(".SH ", 0) == 0) {
            in_section = line == ".SS Argument tests";
            list = nullptr;
            item = nullptr;
            continue;
        }
        if (!in_section) continue;
        std::smatch m;
        if (std::regex_match(line, m, header)) {
            EXPECT_EQ(lists.count(m[1]), 0u) << m[1] << " is listed twice";
            list = &lists[m[1]];
            item = nullptr;
        } else if (std::regex_match(line, m, numbered)) {
            EXPECT_NE(list, nullptr) << "item " << m[1] << " belongs to no operation";
            if (!list) continue;
            list->push_back(Item{std::stoi(m[1]), {}, {}});
            item = &list->back();
        } else if (std::regex_match(line, ends_item)) {
            item = nullptr;
        } else if (item) {
            read_line(line, *item);
        }
    }
    return lists;
}

std::set<std::string> args_of(const bv::refusal &r) {
    const std::vector<std::string> w = words(r.args);
    return {w.begin(), w.end()};
}

TEST(ManPageOrders, ListEveryOperationThatTestsItsArguments) {
    const auto lists = lists_of(BVTEST_MAN_PAGE);
    std::set<std::string> declared, listed;
    for (const Declared &d : kDeclared) declared.insert(d.op);
    for (const auto &[op, items] : lists) listed.insert(op);
    EXPECT_EQ(listed, declared);
}

TEST(ManPageOrders, ListEachTestWhereTheLibraryMakesIt) {
    const auto lists = lists_of(BVTEST_MAN_PAGE);
    for (const Declared &d : kDeclared) {
        SCOPED_TRACE(d.op);
        const auto it = lists.find(d.op);
        if (it == lists.end()) {
            ADD_FAILURE() << "bootvar(3) lists no order for " << d.op;
            continue;
        }
        const std::vector<Item> &items = it->second;
        ASSERT_EQ(items.size(), d.order.size());
        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE("item " + std::to_string(i + 1));
            EXPECT_EQ(items[i].number, static_cast<int>(i + 1));
            EXPECT_EQ(items[i].args, args_of(d.order[i]));
            EXPECT_EQ(items[i].results, std::set<std::string>{kResultNames.at(d.order[i].result)});
        }
    }
}

}  // namespace
