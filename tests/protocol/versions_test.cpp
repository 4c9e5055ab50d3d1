#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A chat as one line: the shown turns' contents, and before the turn where versions are kept
// "<...>" with each version in order, the shown one as "*".
std::string shape(const ChatHistory& history) {
    std::string text;
    for (uint64_t position = 0; position <= history.count; ++position) {
        if (const TurnVersions* versions = history_versions_at(&history, position)) {
            text += text.empty() ? "<" : " <";
            for (uint32_t slot = 0, other = 0; slot <= versions->count; ++slot) {
                if (slot > 0) text += "|";
                text += slot == versions->chosen ? "*" : shape(versions->others[other++]);
            }
            text += ">";
        }
        if (position == history.count) break;
        if (!text.empty() && text.back() != '>') text += " ";
        text += history.turns[position].content;
    }
    return text;
}

uint64_t content_bytes(const ChatHistory& history) {
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < history.count; ++i)
        bytes += strlen(history.turns[i].content);
    return bytes;
}

struct VersionsTest : testing::Test {
    ChatHistory history{};
    ~VersionsTest() override { history_clear(&history); }

    static void append(ChatHistory* to, std::initializer_list<const char*> contents) {
        for (const char* content : contents)
            ASSERT_TRUE(history_append(to, to->count % 2 ? role_assistant : role_user, content));
    }
    // The turns from `position` on replaced by `contents`, the old ones kept as a version.
    void branch(uint64_t position, std::initializer_list<const char*> contents) {
        ChatHistory tail{};
        // A tail starts where it goes, so that its roles alternate as the chat's do.
        for (const char* content : contents)
            ASSERT_TRUE(
                history_append(&tail, (position + tail.count) % 2 ? role_assistant : role_user, content));
        ASSERT_TRUE(history_branch(&history, position, &tail));
        EXPECT_EQ(tail.count, 0u);
        history_clear(&tail);
    }
    // The exchange at `position` deleted: the turns after it shown, the whole kept as a version.
    void erase(uint64_t position) {
        ChatHistory rest{};
        ASSERT_TRUE(history_copy(&history, position + 2, &rest));
        ASSERT_TRUE(history_branch(&history, position, &rest));
        history_clear(&rest);
    }
    void expect(const std::string& wanted) {
        EXPECT_EQ(shape(history), wanted);
        EXPECT_EQ(history.bytes, content_bytes(history));
        for (uint64_t i = 0; i < history.count; ++i)
            EXPECT_EQ(history.turns[i].role, i % 2 ? role_assistant : role_user) << i;
    }
};

TEST_F(VersionsTest, RegeneratedRepliesAreStepsThroughInTheOrderMade) {
    append(&history, {"u1", "a1", "u2", "a2"});
    branch(3, {"b2"});
    branch(3, {"c2"});
    expect("u1 a1 u2 <a2|b2|*>c2");
    ASSERT_TRUE(history_choose(&history, 3, 0));
    expect("u1 a1 u2 <*|b2|c2>a2");
    ASSERT_TRUE(history_choose(&history, 3, 1));
    expect("u1 a1 u2 <a2|*|c2>b2");
    ASSERT_TRUE(history_choose(&history, 3, 2));
    expect("u1 a1 u2 <a2|b2|*>c2");
    // Choosing the shown one changes nothing; a version past the last does not exist.
    EXPECT_TRUE(history_choose(&history, 3, 2));
    EXPECT_FALSE(history_choose(&history, 3, 3));
    EXPECT_FALSE(history_choose(&history, 2, 0));
    expect("u1 a1 u2 <a2|b2|*>c2");
}

TEST_F(VersionsTest, AnEditKeepsEveryLaterExchangeOfTheOldVersion) {
    const struct {
        uint64_t position;
        const char* edited;
        const char* old;
    } cases[] = {
        {0, "<u1 a1 u2 a2 u3 a3|*>e r", "<*|e r>u1 a1 u2 a2 u3 a3"},
        {2, "u1 a1 <u2 a2 u3 a3|*>e r", "u1 a1 <*|e r>u2 a2 u3 a3"},
        {4, "u1 a1 u2 a2 <u3 a3|*>e r", "u1 a1 u2 a2 <*|e r>u3 a3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        history_clear(&history);
        append(&history, {"u1", "a1", "u2", "a2", "u3", "a3"});
        branch(c.position, {"e", "r"});
        expect(c.edited);
        ASSERT_TRUE(history_choose(&history, c.position, 0));
        expect(c.old);
    }
}

TEST_F(VersionsTest, VersionsWithinVersionsGoWithTheirVersion) {
    append(&history, {"u1", "a1", "u2", "a2"});
    branch(3, {"b2"});        // a reply made again
    branch(0, {"v1", "w1"});  // then the first message edited
    expect("<u1 a1 u2 <a2|*>b2|*>v1 w1");
    EXPECT_EQ(history_branch_points(&history), 2u);
    ASSERT_TRUE(history_choose(&history, 0, 0));
    expect("<*|v1 w1>u1 a1 u2 <a2|*>b2");
    ASSERT_TRUE(history_choose(&history, 3, 0));
    expect("<*|v1 w1>u1 a1 u2 <*|b2>a2");
    // A copy is whole and stands alone.
    ChatHistory copy{};
    ASSERT_TRUE(history_copy(&history, 0, &copy));
    history_clear(&history);
    history = copy;
    expect("u1 a1 u2 <*|b2>a2");
}

TEST_F(VersionsTest, DeletedExchangesAreKeptAndTheChatGoesOnWithoutThem) {
    append(&history, {"u1", "a1", "u2", "a2", "u3", "a3"});
    erase(2);
    expect("u1 a1 <u2 a2 u3 a3|*>u3 a3");
    // The last exchange deleted: the versions are kept where the shown turns end...
    erase(2);
    expect("u1 a1 <u2 a2 u3 a3|u3 a3|*>");
    ASSERT_NE(history.end_versions, nullptr);
    // ...and the next message starts the shown version there.
    append(&history, {"u4", "a4"});
    expect("u1 a1 <u2 a2 u3 a3|u3 a3|*>u4 a4");
    EXPECT_EQ(history.end_versions, nullptr);
    ASSERT_TRUE(history_choose(&history, 2, 0));
    expect("u1 a1 <*|u3 a3|u4 a4>u2 a2 u3 a3");
    // A deleted exchange whose next one has versions: they stay in the kept version alone, as the
    // point they were at is now the deleted one's.
    branch(4, {"x3", "y3"});
    erase(2);
    expect("u1 a1 <u2 a2 <u3 a3|*>x3 y3|u3 a3|u4 a4|*>x3 y3");
    // Everything deleted leaves a chat of versions alone.
    history_clear(&history);
    append(&history, {"u1", "a1"});
    erase(0);
    expect("<u1 a1|*>");
    ASSERT_TRUE(history_choose(&history, 0, 0));
    expect("<*|>u1 a1");
}

TEST_F(VersionsTest, APathPassesAtMostTheNestingLimitOfPointsWithVersions) {
    // Each reply made again as the chat goes on.
    for (uint32_t i = 0; i < versions_nesting_limit; ++i) {
        append(&history, {"u", "a"});
        branch(2 * i + 1, {"b"});
    }
    EXPECT_EQ(history_branch_points(&history), versions_nesting_limit);
    append(&history, {"u", "a"});
    ChatHistory tail{};
    ASSERT_TRUE(history_append(&tail, role_assistant, "c"));
    EXPECT_FALSE(history_branch(&history, 2 * versions_nesting_limit + 1, &tail));
    EXPECT_EQ(tail.count, 1u);
    history_clear(&tail);
    // Choosing never adds a point: the deepest version can be shown, and the chat stays within it.
    ASSERT_TRUE(history_choose(&history, 1, 0));
    EXPECT_EQ(history_branch_points(&history), versions_nesting_limit);
}

TEST_F(VersionsTest, TruncatingFreesVersionsAtTheEndAndOnTheTurnsCut) {
    append(&history, {"u1", "a1", "u2", "a2"});
    branch(3, {"b2"});
    erase(2);
    history_truncate(&history, 2);  // the end's versions stay: the count is unchanged
    EXPECT_NE(history.end_versions, nullptr);
    history_truncate(&history, 0);
    EXPECT_EQ(history.end_versions, nullptr);
    expect("");
}

// The runs the versions at `position` are stored with: "version:at<-version:from+count", and "$" when
// the run goes to the end of both and takes the versions after it.
std::string runs(const ChatHistory& history, uint64_t position) {
    HeapArray<VersionRun> found;
    EXPECT_TRUE(history_version_runs(&history, position, &found));
    std::string text;
    for (const VersionRun& run : found)
        text += (text.empty() ? "" : " ") + std::to_string(run.in) + ":" + std::to_string(run.at) + "<-" +
                std::to_string(run.version) + ":" + std::to_string(run.from) + "+" +
                std::to_string(run.count) + (run.to_end ? "$" : "");
    return text;
}

TEST_F(VersionsTest, VersionsShareTheTurnsTheyHaveInCommonWithTheShownOneOrALaterOne) {
    // Ten exchanges, each turn long enough that a few of them are worth a run.
    std::vector<std::string> turns;
    for (int i = 0; i < 20; ++i)
        turns.push_back((i % 2 ? "Answer " : "Question ") + std::to_string(i / 2) + std::string(60, '.'));
    struct Case {
        const char* what;
        std::function<void(VersionsTest&)> change;
        uint64_t position;
        const char* runs;
    } cases[] = {
        {"the first exchange deleted five times: each version takes the next one's",
         [](VersionsTest& t) {
             for (int i = 0; i < 5; ++i)
                 t.erase(0);
         },
         0, "0:2<-1:0+18$ 1:2<-2:0+16$ 2:2<-3:0+14$ 3:2<-4:0+12$ 4:2<-5:0+10$"},
        {"then the first version shown: the others take its turns",
         [](VersionsTest& t) {
             for (int i = 0; i < 5; ++i)
                 t.erase(0);
             ASSERT_TRUE(history_choose(&t.history, 0, 0));
         },
         0, "1:0<-0:2+18$ 2:0<-0:4+16$ 3:0<-0:6+14$ 4:0<-0:8+12$ 5:0<-0:10+10$"},
        {"the chat gone on after a delete: the turns up to where it went on",
         [](VersionsTest& t) {
             t.erase(0);
             append(&t.history, {"More", "Yes"});
         },
         0, "0:2<-1:0+18"},
        {"the last reply made again after a delete: the turns before it",
         [](VersionsTest& t) {
             t.erase(0);
             t.branch(17, {"Another answer"});
         },
         0, "0:2<-1:0+17"},
        {"an exchange deleted after its message was edited: the edited message is the point's, its reply on "
         "is shared",
         [](VersionsTest& t) {
             t.branch(4, {"Edited", "Reply"});
             append(&t.history, {"Q", std::string(600, 'r').c_str()});
             t.erase(2);
         },
         2, "0:3<-1:1+3$"},
        {"an exchange in the middle deleted", [](VersionsTest& t) { t.erase(10); }, 10, "0:2<-1:0+8$"},
        {"a short run is written out", [](VersionsTest& t) { t.erase(16); }, 16, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        history_clear(&history);
        for (const std::string& turn : turns)
            append(&history, {turn.c_str()});
        c.change(*this);
        EXPECT_EQ(runs(history, c.position), c.runs);
    }
}

TEST_F(VersionsTest, ARunIsCopiedWithItsVersionsAndNeverStartsAVersionWithVersions) {
    append(&history, {"u1", "a1", "u2", "a2"});
    branch(3, {"b2"});
    append(&history, {"u3", "a3"});
    erase(4);
    const VersionTurns shown{history.turns, history.count, history.end_versions};
    ChatHistory copy{};
    // From the reply with versions on: a version cannot start there.
    EXPECT_FALSE(history_append_run(&copy, &shown, 3, 1, true));
    history_clear(&copy);
    ASSERT_TRUE(history_append(&copy, role_user, "x"));
    ASSERT_TRUE(history_append_run(&copy, &shown, 3, 1, false));
    EXPECT_EQ(copy.end_versions, nullptr);
    EXPECT_EQ(shape(copy), "x <a2|*>b2");
    // To the end: the versions after the last turn come too.
    ASSERT_TRUE(history_append(&copy, role_user, "y"));
    ASSERT_TRUE(history_append_run(&copy, &shown, 3, 1, true));
    EXPECT_EQ(shape(copy), "x <a2|*>b2 y <a2|*>b2 <u3 a3|*>");
    EXPECT_TRUE(versions_same(copy.end_versions, history.end_versions));
    EXPECT_FALSE(versions_same(copy.end_versions, copy.turns[1].versions));
    EXPECT_EQ(copy.bytes, content_bytes(copy));
    history_clear(&copy);
}

}  // namespace
