/*
 * Reads and writes the rows of tags and tag groups on a given SQLite connection, and appends an
 * event for a change it made. Writes fetch the row first, run their statement and, unless it is a
 * delete, fetch the row again, so results and events carry what the database holds rather than
 * what was passed in. No function here opens a transaction: when one fails midway, its earlier
 * statements are undone only by the caller's savepoint or transaction. The overloads at the end
 * take a Database and choose the connection through with_connection or, for a write, through
 * execute.
 */
#include "vellora_core/db/tags.h"

#include <charconv>
#include <limits>

#include "vellora_core/db/errors.h"

namespace vellora::core::db::tags {

// read_tag takes these columns by position, from id at 0 to category at 5, so a change of order or
// number has to be made in both places. The names are qualified with the table name, so a query
// that uses the list must not give the table an alias.
const char* const kTagColumns =
    "\"tags\".\"id\", \"tags\".\"revision\", \"tags\".\"group_id\", \"tags\".\"name\", "
    "\"tags\".\"pinyin\", \"tags\".\"category\"";
// Tied to read_tag_group in the same way, from id at 0 to ranking at 5.
const char* const kTagGroupColumns =
    "\"tag_groups\".\"id\", \"tag_groups\".\"revision\", \"tag_groups\".\"name\", "
    "\"tag_groups\".\"pinyin\", \"tag_groups\".\"color\", \"tag_groups\".\"ranking\"";

namespace {

constexpr std::size_t kIdsPerStatement = 999;

// Turns a null in a listed column into a decode error before the value is read. The readers leave
// out the columns that may be null: 2 (group_id) for a tag and 4 (color) for a group.
Result<void, Error> require(const sqlite::Statement& st, std::initializer_list<int> cols) {
    for (int c : cols)
        if (st.is_null(c)) return err(decode_error("Unexpected null for non-null column"));
    return {};
}

// The tail is appended directly after the table name, so it has to be empty or begin with a space.
std::string select_tags(const std::string& tail) { return std::string("SELECT ") + kTagColumns + " FROM tags" + tail; }
std::string select_groups(const std::string& tail) {
    return std::string("SELECT ") + kTagGroupColumns + " FROM tag_groups" + tail;
}

// Steps to the end of the result. One row that fails to step or decode fails the whole call, and
// the rows gathered before it are dropped.
template <class T, class Read>
Result<std::vector<T>, Error> collect(sqlite::Statement& st, Read read) {
    std::vector<T> out;
    for (;;) {
        auto row = st.step();
        if (!row.ok()) return err(sql_error(row.error()));
        if (!*row) break;
        VL_TRY_ASSIGN(T v, read(st));
        out.push_back(std::move(v));
    }
    return out;
}

// Reads one row at most and keeps "no row" (an empty optional) apart from an error, which the
// fetch-then-write functions below rely on.
template <class T, class Read>
Result<std::optional<T>, Error> first(sqlite::Statement& st, Read read) {
    auto row = st.step();
    if (!row.ok()) return err(sql_error(row.error()));
    if (!*row) return std::optional<T>();
    VL_TRY_ASSIGN(T v, read(st));
    return std::optional<T>(std::move(v));
}

// The callers take the number as the count of rows changed: 0 means that no row matched, and an
// insert must give 1.
Result<int, Error> run(sqlite::Statement& st) { return lift(st.execute()); }

void push(EventList* events, Event e) {
    // An operation that runs on an attached connection gets a null list, and its events are
    // dropped here.
    if (events) events->push_back(std::move(e));
}

}  // namespace

Result<Tag, Error> read_tag(const sqlite::Statement& st) {
    VL_TRY(require(st, {0, 1, 3, 4, 5}));
    Tag t;
    t.id = st.get_int64(0);
    t.revision = static_cast<std::int32_t>(st.get_int64(1));
    t.group_id = st.get_opt_int64(2);
    t.name = st.get_text(3);
    t.pinyin = st.get_text(4);
    t.category = st.get_text(5);
    return t;
}

Result<TagGroup, Error> read_tag_group(const sqlite::Statement& st) {
    VL_TRY(require(st, {0, 1, 2, 3, 5}));
    TagGroup g;
    g.id = st.get_int64(0);
    g.revision = static_cast<std::int32_t>(st.get_int64(1));
    g.name = st.get_text(2);
    g.pinyin = st.get_text(3);
    g.color = st.get_opt_text(4);
    g.ranking = st.get_int64(5);
    return g;
}

Result<std::optional<Tag>, Error> fetch_tag_with_conn(sqlite::Connection& conn, std::int64_t id) {
    VL_TRY_ASSIGN(auto st, lift(conn.prepare(select_tags(" WHERE \"tags\".\"id\" = ? LIMIT ?"))));
    st.bind_all(id, std::int64_t{1});
    return first<Tag>(st, read_tag);
}

Result<std::optional<TagGroup>, Error> fetch_tag_group_with_conn(sqlite::Connection& conn, std::int64_t id) {
    VL_TRY_ASSIGN(auto st, lift(conn.prepare(select_groups(" WHERE \"tag_groups\".\"id\" = ? LIMIT ?"))));
    st.bind_all(id, std::int64_t{1});
    return first<TagGroup>(st, read_tag_group);
}

Result<std::vector<Tag>, Error> load_all_tags_with_conn(sqlite::Connection& conn) {
    VL_TRY_ASSIGN(auto st, lift(conn.prepare(select_tags(""))));
    return collect<Tag>(st, read_tag);
}

// Ids without a row are left out, so the result can be shorter than the list, and its order is not
// tied to that of the ids. An id given twice yields one row within a slice but one per slice when
// the two fall into different slices. An empty list runs no statement and gives an empty result.
Result<std::vector<Tag>, Error> load_tags_by_ids_with_conn(sqlite::Connection& conn,
                                                           const std::vector<std::int64_t>& ids) {
    std::vector<Tag> out;
    // Long lists go in slices that stay far below SQLite's bound-value limit.
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        // The last slice takes what is left: 2000 ids make slices of 999, 999 and 2.
        std::size_t n = std::min(kIdsPerStatement, ids.size() - start);
        std::string marks;
        for (std::size_t i = 0; i < n; ++i) marks += i ? ", ?" : "?";
        VL_TRY_ASSIGN(auto st, lift(conn.prepare(select_tags(" WHERE \"tags\".\"id\" IN (" + marks + ")"))));
        // SQLite numbers bound parameters from 1, while the ids are indexed from 0.
        for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[start + i]);
        VL_TRY_ASSIGN(auto part, (collect<Tag>(st, read_tag)));
        for (auto& t : part) out.push_back(std::move(t));
    }
    return out;
}

Result<std::vector<Tag>, Error> find_tags_by_name_with_conn(sqlite::Connection& conn, const std::string& name) {
    VL_TRY_ASSIGN(auto st,
                  lift(conn.prepare(select_tags(" WHERE \"tags\".\"name\" = ? ORDER BY \"tags\".\"id\" ASC"))));
    st.bind_all(name);
    return collect<Tag>(st, read_tag);
}

Result<std::vector<TagGroup>, Error> load_all_tag_groups_with_conn(sqlite::Connection& conn) {
    // Without a tie-breaker, the order among groups of equal ranking is left to SQLite.
    VL_TRY_ASSIGN(auto st, lift(conn.prepare(select_groups(" ORDER BY \"tag_groups\".\"ranking\" ASC"))));
    return collect<TagGroup>(st, read_tag_group);
}

// Inserts the tag, or overwrites the row that already has its id. The group is checked first, so a
// tag with an unknown group is refused with TagGroupNotExists before anything is written.
Result<Tag, Error> create_tag(sqlite::Connection& conn, const Tag& tag, EventList* events, bool fresh_id) {
    if (tag.group_id) {
        VL_TRY_ASSIGN(auto group, fetch_tag_group_with_conn(conn, *tag.group_id));
        if (!group) return err(Error::with_text(ErrorKind::TagGroupNotExists, std::to_string(*tag.group_id)));
    }
    VL_TRY_ASSIGN(auto old, fetch_tag_with_conn(conn, tag.id));
    // With fresh_id the INSERT is used even when a row with this id was found, so the call does
    // not turn into an update of that row.
    if (!old || fresh_id) {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("INSERT INTO tags (id, revision, group_id, name, pinyin, category) "
                                                 "VALUES (?, ?, ?, ?, ?, ?)")));
        // The insert stores the pinyin and category that the tag carries, so the caller has to
        // have filled them in.
        st.bind_all(tag.id, tag.revision, tag.group_id, tag.name, tag.pinyin, tag.category);
        VL_TRY_ASSIGN(int n, run(st));
        if (n != 1) return err(decode_error("Failed to create tag"));
        VL_TRY_ASSIGN(auto stored, fetch_tag_with_conn(conn, tag.id));
        if (!stored) return err(decode_error("Failed to create tag"));
        push(events, event::TagCreated{*stored});
        return *stored;
    }
    VL_TRY_ASSIGN(auto st, lift(conn.prepare("UPDATE tags SET revision = ?, group_id = ?, name = ?, pinyin = ?, "
                                             "category = ? WHERE id = ?")));
    // Here both derived columns are computed from the name and the tag's own pinyin and category
    // are ignored, while its revision is stored as given.
    st.bind_all(tag.revision, tag.group_id, tag.name, pinyin_form(tag.name), category_of(tag.name), tag.id);
    VL_TRY(run(st));
    VL_TRY_ASSIGN(auto stored, fetch_tag_with_conn(conn, tag.id));
    if (!stored) return err(decode_error("Failed to create tag"));
    push(events, event::TagUpdated{*stored, *old});
    return *stored;
}

Result<std::optional<Tag>, Error> delete_tag(sqlite::Connection& conn, std::int64_t id, EventList* events) {
    // The row has to be read before the DELETE, since the event and the return value both carry
    // its last contents.
    VL_TRY_ASSIGN(auto old, fetch_tag_with_conn(conn, id));
    if (!old) return std::optional<Tag>();
    VL_TRY_ASSIGN(auto st, lift(conn.prepare("DELETE FROM tags WHERE id = ?")));
    st.bind_all(id);
    VL_TRY_ASSIGN(int n, run(st));
    if (n == 0) return std::optional<Tag>();
    push(events, event::TagDeleted{*old});
    return old;
}

// Renames a tag and returns the row as stored, or an empty optional without an event when the id
// is unknown.
Result<std::optional<Tag>, Error> update_tag(sqlite::Connection& conn, std::int64_t id, const std::string& name,
                                             EventList* events) {
    VL_TRY_ASSIGN(auto old, fetch_tag_with_conn(conn, id));
    if (!old) return std::optional<Tag>();
    VL_TRY_ASSIGN(auto st, lift(conn.prepare("UPDATE tags SET revision = (\"tags\".\"revision\" + ?), name = ?, "
                                             "pinyin = ?, category = ? WHERE id = ?")));
    // The 1 goes to the first placeholder: the revision is raised inside the UPDATE, from the
    // stored value. Pinyin and category are written with the name so that the three stay in step.
    st.bind_all(std::int64_t{1}, name, pinyin_form(name), category_of(name), id);
    VL_TRY_ASSIGN(int n, run(st));
    if (n == 0) return std::optional<Tag>();
    VL_TRY_ASSIGN(auto now, fetch_tag_with_conn(conn, id));
    if (!now) return std::optional<Tag>();
    push(events, event::TagUpdated{*now, *old});
    return now;
}

namespace {
// Shared by move_tags_to_group and update_tags. With move set, each tag gets the one group_id
// passed in and its stored revision plus 1; otherwise group and revision come from the tag itself
// and group_id is not used. The name is taken from the tag in both cases.
Result<std::vector<Tag>, Error> rewrite_tags(sqlite::Connection& conn, const std::vector<Tag>& tags,
                                             bool move, std::optional<std::int64_t> group_id, EventList* events) {
    std::vector<std::int64_t> ids;
    for (const auto& t : tags) {
        // The id is noted before the lookup, but a tag without a row still does not reach the
        // result, because the final load finds nothing for it.
        ids.push_back(t.id);
        VL_TRY_ASSIGN(auto old, fetch_tag_with_conn(conn, t.id));
        // An unknown tag is skipped rather than treated as an error, so the rest of the list is
        // still written.
        if (!old) continue;
        int n = 0;
        if (move) {
            VL_TRY_ASSIGN(auto st, lift(conn.prepare("UPDATE tags SET revision = (\"tags\".\"revision\" + ?), "
                                                     "group_id = ?, name = ? WHERE id = ?")));
            st.bind_all(std::int64_t{1}, group_id, t.name, t.id);
            VL_TRY_ASSIGN(n, run(st));
        } else {
            VL_TRY_ASSIGN(auto st, lift(conn.prepare("UPDATE tags SET revision = ?, group_id = ?, name = ? "
                                                     "WHERE id = ?")));
            st.bind_all(t.revision, t.group_id, t.name, t.id);
            VL_TRY_ASSIGN(n, run(st));
        }
        if (n == 0) continue;
        VL_TRY_ASSIGN(auto now, fetch_tag_with_conn(conn, t.id));
        if (now) push(events, event::TagUpdated{*now, *old});
    }
    // Loaded only after the last update, so a tag listed twice is returned in its final state.
    return load_tags_by_ids_with_conn(conn, ids);
}
}  // namespace

Result<std::vector<Tag>, Error> move_tags_to_group(sqlite::Connection& conn, const std::vector<Tag>& tags,
                                                   std::optional<std::int64_t> group_id, EventList* events) {
    // An empty group_id takes the tags out of their groups and needs no check; a given one must
    // exist before the first tag is changed.
    if (group_id) {
        VL_TRY_ASSIGN(auto group, fetch_tag_group_with_conn(conn, *group_id));
        if (!group) return err(Error::with_text(ErrorKind::TagGroupNotExists, std::to_string(*group_id)));
    }
    return rewrite_tags(conn, tags, true, group_id, events);
}

Result<std::vector<Tag>, Error> update_tags(sqlite::Connection& conn, const std::vector<Tag>& tags,
                                            EventList* events) {
    return rewrite_tags(conn, tags, false, std::nullopt, events);
}

// Gives the ranking for a group placed after the highest one, h. The wide step leaves room to put
// other groups in between later: an empty table gives 0, the next group 1,000,000,000, and a
// highest ranking of 5 gives 1,000,000,005.
std::int64_t next_group_ranking(std::optional<std::int64_t> h) {
    constexpr std::int64_t kStep = 1'000'000'000;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (!h) return 0;
    // The test subtracts from the maximum instead of adding to h, because a signed overflow would
    // be undefined. Closer to the maximum than one step, the ranking grows by 1, and at the
    // maximum it stays there, so groups can then share a ranking.
    if (*h <= kMax - kStep) return *h + kStep;
    if (*h == kMax) return kMax;
    return *h + 1;
}

// Inserts the group, or updates the row that has its id unless fresh_id is set. The pinyin is
// computed from the name on the update path but stored as passed in on the insert path.
Result<TagGroup, Error> create_tag_group(sqlite::Connection& conn, const TagGroup& g, EventList* events,
                                         bool fresh_id) {
    VL_TRY_ASSIGN(auto old, fetch_tag_group_with_conn(conn, g.id));
    if (old && !fresh_id) {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("UPDATE tag_groups SET revision = ?, name = ?, pinyin = ?, "
                                                 "color = ?, ranking = ? WHERE id = ?")));
        st.bind_all(g.revision, g.name, pinyin_form(g.name), g.color, g.ranking, g.id);
        VL_TRY_ASSIGN(int n, run(st));
        VL_TRY_ASSIGN(auto now, fetch_tag_group_with_conn(conn, g.id));
        if (!now) return err(decode_error("Failed to create tag group"));
        if (n > 0) push(events, event::TagGroupUpdated{*old, *now});
        return *now;
    }
    std::int64_t ranking = g.ranking;
    // UNPLACED_RANKING asks for a place at the end: the highest stored ranking is read and
    // next_group_ranking goes on from there. Any other value is inserted as it is.
    if (ranking == UNPLACED_RANKING) {
        VL_TRY_ASSIGN(auto st, lift(conn.prepare("SELECT \"tag_groups\".\"ranking\" FROM tag_groups "
                                                 "ORDER BY \"tag_groups\".\"ranking\" DESC LIMIT ?")));
        st.bind_all(std::int64_t{1});
        VL_TRY_ASSIGN(bool row, lift(st.step()));
        // The column is read only when the step gave a row; an empty table passes an empty
        // optional and so starts at 0.
        ranking = next_group_ranking(row ? std::optional<std::int64_t>(st.get_int64(0)) : std::nullopt);
    }
    VL_TRY_ASSIGN(auto st, lift(conn.prepare("INSERT INTO tag_groups (id, revision, name, pinyin, color, ranking) "
                                             "VALUES (?, ?, ?, ?, ?, ?)")));
    st.bind_all(g.id, g.revision, g.name, g.pinyin, g.color, ranking);
    VL_TRY_ASSIGN(int n, run(st));
    // An insert that adds no row is reported, never a reason to stop the process.
    if (n != 1) return err(decode_error("Failed to create tag group"));
    VL_TRY_ASSIGN(auto now, fetch_tag_group_with_conn(conn, g.id));
    if (!now) return err(decode_error("Failed to create tag group"));
    push(events, event::TagGroupCreated{*now});
    return *now;
}

Result<std::optional<TagGroup>, Error> delete_tag_group(sqlite::Connection& conn, std::int64_t id,
                                                        EventList* events) {
    // Read before the DELETE for the same reason as in delete_tag; an unknown id gives an empty
    // optional and no event.
    VL_TRY_ASSIGN(auto old, fetch_tag_group_with_conn(conn, id));
    if (!old) return std::optional<TagGroup>();
    VL_TRY_ASSIGN(auto st, lift(conn.prepare("DELETE FROM tag_groups WHERE id = ?")));
    st.bind_all(id);
    VL_TRY_ASSIGN(int n, run(st));
    if (n == 0) return std::optional<TagGroup>();
    push(events, event::TagGroupDeleted{*old});
    return old;
}

namespace {
// The common frame of the three group updates below: fetch, run the given statement, fetch again,
// append the event. The statement and bind have to agree on the placeholders, and bind must also
// set the id in the WHERE clause, as this function binds nothing itself. An unknown id returns an
// empty optional before the statement is prepared.
template <class Bind>
Result<std::optional<TagGroup>, Error> update_group(sqlite::Connection& conn, std::int64_t id, const char* sql,
                                                    Bind bind, EventList* events) {
    VL_TRY_ASSIGN(auto old, fetch_tag_group_with_conn(conn, id));
    if (!old) return std::optional<TagGroup>();
    VL_TRY_ASSIGN(auto st, lift(conn.prepare(sql)));
    bind(st);
    VL_TRY_ASSIGN(int n, run(st));
    if (n == 0) return std::optional<TagGroup>();
    VL_TRY_ASSIGN(auto now, fetch_tag_group_with_conn(conn, id));
    if (!now) return std::optional<TagGroup>();
    push(events, event::TagGroupUpdated{*old, *now});
    return now;
}
}  // namespace

Result<std::optional<TagGroup>, Error> update_tag_group_name(sqlite::Connection& conn, std::int64_t id,
                                                             const std::string& name, EventList* events) {
    return update_group(
        conn, id,
        "UPDATE tag_groups SET revision = (\"tag_groups\".\"revision\" + ?), name = ?, pinyin = ? WHERE id = ?",
        [&](sqlite::Statement& st) { st.bind_all(std::int64_t{1}, name, pinyin_form(name), id); }, events);
}

Result<std::optional<TagGroup>, Error> update_tag_group_color(sqlite::Connection& conn, std::int64_t id,
                                                              const std::optional<std::string>& color,
                                                              EventList* events) {
    // An empty color is bound as an empty optional; color is the one group column that
    // read_tag_group accepts as null.
    return update_group(
        conn, id, "UPDATE tag_groups SET revision = (\"tag_groups\".\"revision\" + ?), color = ? WHERE id = ?",
        [&](sqlite::Statement& st) { st.bind_all(std::int64_t{1}, color, id); }, events);
}

Result<std::optional<TagGroup>, Error> update_tag_group_ranking(sqlite::Connection& conn, std::int64_t id,
                                                                std::int64_t ranking, EventList* events) {
    return update_group(
        conn, id, "UPDATE tag_groups SET revision = (\"tag_groups\".\"revision\" + ?), ranking = ? WHERE id = ?",
        [&](sqlite::Statement& st) { st.bind_all(std::int64_t{1}, ranking, id); }, events);
}

Result<std::vector<Tag>, Error> load_all_tags(Database& db) {
    return db.with_connection<std::vector<Tag>>([](sqlite::Connection& c) { return load_all_tags_with_conn(c); });
}
Result<std::vector<Tag>, Error> load_tags_by_ids(Database& db, const std::vector<std::int64_t>& ids) {
    return db.with_connection<std::vector<Tag>>(
        [&](sqlite::Connection& c) { return load_tags_by_ids_with_conn(c, ids); });
}
Result<std::vector<Tag>, Error> find_tags_by_name(Database& db, const std::string& name) {
    return db.with_connection<std::vector<Tag>>(
        [&](sqlite::Connection& c) { return find_tags_by_name_with_conn(c, name); });
}
// Lists the entries whose tags column, a text of numbers separated by '|', contains the given id.
// For tag 12 the text "112|7" passes the SQL filter, but its pieces are 112 and 7, so the entry is
// left out; "7|12" is kept. A null column does not pass the filter, since instr then gives null.
Result<std::vector<std::int64_t>, Error> entry_ids_with_tag(Database& db, std::int64_t tag_id) {
    return db.with_connection<std::vector<std::int64_t>>([&](sqlite::Connection& c) -> Result<std::vector<std::int64_t>, Error> {
        // The text match only narrows the rows; each piece is then read as a number.
        VL_TRY_ASSIGN(auto st, lift(c.prepare("SELECT \"entries\".\"id\", \"entries\".\"tags\" FROM entries WHERE "
                                              "instr(\"entries\".\"tags\", ?) > 0 ORDER BY \"entries\".\"id\" ASC")));
        st.bind_all(std::to_string(tag_id));
        std::vector<std::int64_t> out;
        for (;;) {
            auto row = st.step();
            if (!row.ok()) return err(sql_error(row.error()));
            if (!*row) break;
            // The views below point into this copy, so it has to outlive the inner loop.
            const std::string text = st.get_text(1);
            std::string_view rest = text;
            while (true) {
                const auto bar = rest.find('|');
                // When no bar is left, find gives npos and substr takes the whole remainder as the
                // last piece.
                const std::string_view piece = rest.substr(0, bar);
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
                // The number has to fill the whole piece: from_chars stops at the first character
                // it cannot use, so "12x" would otherwise count as 12.
                if (!piece.empty() && ec == std::errc() && p == piece.data() + piece.size() && v == tag_id) {
                    out.push_back(st.get_int64(0));
                    // Stopping at the first match lists an entry once even if its text repeats the
                    // tag.
                    break;
                }
                if (bar == std::string_view::npos) break;
                rest.remove_prefix(bar + 1);
            }
        }
        return out;
    });
}

Result<std::vector<TagGroup>, Error> load_all_tag_groups(Database& db) {
    return db.with_connection<std::vector<TagGroup>>(
        [](sqlite::Connection& c) { return load_all_tag_groups_with_conn(c); });
}

Result<Tag, Error> create_tag(Database& db, const Tag& tag) {
    // The operation may run on the writer thread, so it holds its own copy of the tag. Its
    // savepoint covers the group check, the write and the reads around it.
    return db.execute<Tag>(
        [tag](sqlite::Connection& conn, EventList* events) { return create_tag(conn, tag, events); });
}

}  // namespace vellora::core::db::tags
