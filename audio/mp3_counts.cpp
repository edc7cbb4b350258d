#include "audio/mp3_counts.hpp"

#include <algorithm>

namespace korvelaudio {

namespace {

// The allowances of the bytes between frames, summed over the gaps before a frame.
class gap_sums {
  public:
    explicit gap_sums(const std::vector<bytes_between> &gaps) {
        for (const bytes_between &gap : gaps) {
            frame_.push_back(gap.frame);
            may_count_.push_back(may_count_.back() + gap.may_count);
            may_hide_.push_back(may_hide_.back() + gap.may_hide);
        }
    }
    // Over the gaps that come before frame `f`, with frames on both sides of them before it.
    int64_t may_count_before(int64_t f) const { return may_count_[index(f)]; }
    int64_t may_hide_before(int64_t f) const { return may_hide_[index(f)]; }

  private:
    size_t index(int64_t f) const {
        return size_t(std::lower_bound(frame_.begin(), frame_.end(), f) - frame_.begin());
    }
    std::vector<int64_t> frame_;
    std::vector<int64_t> may_count_{0};
    std::vector<int64_t> may_hide_{0};
};

// A place where the frames of a count can end: a tag's frame, the end of a tag's count with
// untagged frames after it, or the end of the stream.
struct part_end {
    int64_t frame; // frames of the stream before it
    count_fault::place kind;
    size_t tag; // the tag there, or whose count ends there
    // What a joiner may have counted from the start of the stream to this place: the frames
    // before it, and the false frames it may find in the gaps before it. A count reaches this
    // place where its `due`, counted the same way, is at most this. It grows along the stream, so
    // the first place a count reaches is found by a binary search.
    int64_t reach;
};

} // namespace

std::optional<count_fault> check_counts(const count_record &record) {
    using place = count_fault::place;
    using kind = count_fault::kind;
    const std::vector<stated_count> &tags = record.tags;
    const gap_sums gaps(record.gaps);

    std::vector<part_end> ends;
    std::vector<size_t> end_of_tag(tags.size()); // where each tag's own place is in `ends`
    for (size_t k = 0; k < tags.size(); ++k) {
        end_of_tag[k] = ends.size();
        ends.push_back({tags[k].frame, place::later_tag, k, 0});
        const int64_t next = k + 1 < tags.size() ? tags[k + 1].frame : record.frames;
        const int64_t counted = tags[k].frame + 1 + tags[k].count;
        if (counted < next)
            ends.push_back({counted, place::part_end, k, 0});
    }
    ends.push_back({record.frames, place::stream_end, 0, 0});
    for (part_end &end : ends)
        end.reach = end.frame + gaps.may_count_before(end.frame);
    const part_end &stream_end = ends.back();

    for (size_t k = 0; k < tags.size(); ++k) {
        const stated_count &tag = tags[k];
        const int64_t first = tag.frame + 1; // the first frame the count covers
        // Where the count ends, counted as `reach` is, from the start of the stream: the frames
        // before its first and the false frames in the gaps before that, then the count.
        const int64_t count_end = first + gaps.may_count_before(first) + tag.count;
        // A count rewritten by a tool may take in its own frame: one frame fewer meets it.
        const int64_t own_frame = tag.may_take_in_own ? 1 : 0;
        // What a place's `reach` must come to for the count to end there: its end, less its own
        // frame where it may take that in. Against `reach`, the false frames in the gaps the
        // count spans stand in for frames it counts.
        const int64_t due = count_end - own_frame;
        // At the end of the stream, a count may fall short instead by what a joiner that copied
        // the stream counted after its last frame: by the larger of the two, never by both.
        const int64_t stream_end_allowance = std::max(own_frame, record.may_count_after);
        const bool met_at_stream_end = stream_end.reach + stream_end_allowance >= count_end;
        auto fault = [&](kind what, const part_end &end) {
            const place where =
                end.kind == place::later_tag && end.tag == k + 1 ? place::next_tag : end.kind;
            return count_fault{what, k, where, end.tag, end.frame - first};
        };
        if (k + 1 == tags.size()) {
            if (!met_at_stream_end)
                return fault(kind::truncated, stream_end);
            continue; // frames past the count are an untagged file joined after it
        }
        if (ends[end_of_tag[k + 1]].reach >= due)
            continue; // the same
        // A joiner's count: it must end where a later part or the stream ends.
        auto at = std::lower_bound(ends.begin(), ends.end() - 1, due,
                                   [](const part_end &e, int64_t d) { return e.reach < d; });
        if (at == ends.end() - 1 && !met_at_stream_end)
            return fault(kind::frames_missing, stream_end);
        const int64_t held = at->frame - first;
        const int64_t may_hide = gaps.may_hide_before(at->frame) - gaps.may_hide_before(first);
        if (held <= tag.count + may_hide)
            continue;
        // The count has too many frames here and too few at the place before. The fault is said
        // of the place it misses by fewer frames: as frames missing at the place before, or as
        // frames too many here. Where it misses both by as many, it is said of the place before,
        // as frames missing: frames lost are the commoner damage. A count that may take in its
        // own frame is read both ways, each place by the reading that comes nearer to it: taking
        // its own frame in, the count ends a frame sooner, nearer the place before, so what is
        // missing there is counted from `due`, the own frame taken off; leaving it out, the count
        // ends a frame later, nearer this place, so what is too many here is counted against the
        // count as it stands.
        const part_end &before = *(at - 1);
        const int64_t missing_before = due - before.reach;
        const int64_t too_many_here = held - tag.count - may_hide;
        if (missing_before <= too_many_here)
            return fault(kind::frames_missing, before);
        return fault(kind::frames_too_many, *at);
    }
    return std::nullopt;
}

} // namespace korvelaudio
