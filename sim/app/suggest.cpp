/*
 * Finds the option name a mistyped command-line word most likely meant. nearest() cuts the word to
 * its "--NAME" part and measures it against each candidate with distance(), an
 * optimal-string-alignment table. It keeps the one closest name within its limits, and gives
 * nothing when two names tie.
 */
#include "sim/app/suggest.h"

#include <algorithm>

namespace marvok::sim::app {

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours.
std::size_t distance(std::string_view a, std::string_view b)
{
    // d[i][j] is the distance between the first i letters of a and the first j of b, so the table
    // has one more row and column than the strings have letters.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours costs one edit: for "fmp" against "fpm", at i = j = 3 the
            // letters 'p','m' match 'm','p' crosswise, so d[3][3] = d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& names)
{
    if (!word.starts_with("--"))
        return std::nullopt;
    // Without '=' find() gives npos and substr keeps the whole word; "--fmp=3" is measured as
    // "--fmp".
    word = word.substr(0, word.find('='));
    std::optional<std::string> best;
    std::size_t best_distance = 3;  // beyond the most allowed
    bool tied = false;
    for (const auto& name : names) {
        const auto d = distance(word, name);
        const std::size_t letters = name.size() - 2;  // without the dashes
        // An exact match is no typo. For "--fpm", with 3 letters, only d = 1 passes 3 * d <= 3;
        // two edits need a name of at least 6 letters.
        if (d == 0 || d > 2 || 3 * d > letters)
            continue;
        if (d < best_distance) {
            best = name;
            best_distance = d;
            tied = false;
        } else if (d == best_distance && name != *best) {
            tied = true;
        }
    }
    // A closer name found later clears an earlier tie, so only a tie at the final best distance
    // gives nothing.
    return tied ? std::nullopt : best;
}

}  // namespace marvok::sim::app
