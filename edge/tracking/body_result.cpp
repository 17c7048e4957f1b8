/*
 * Turns body candidates into JSON. The list form calls the single-candidate form for each entry
 * and keeps the list's order, and the model's person order with it.
 */
#include "edge/tracking/body_result.h"

namespace edge {

ojson to_json(const BodyCandidate& c) {
  ojson scores = ojson::object();
  scores["center"] = c.scores.center;
  scores["facing"] = c.scores.facing;
  scores["vis"] = c.scores.vis;
  scores["plant"] = c.scores.plant;
  scores["total"] = c.scores.total;
  ojson j = ojson::object();
  j["bbox_cx"] = c.bbox_cx;
  j["bbox_cy"] = c.bbox_cy;
  j["bbox_w"] = c.bbox_w;
  j["bbox_h"] = c.bbox_h;
  j["mean_vis"] = c.mean_vis;
  j["mid"] = ojson::array({c.mid[0], c.mid[1]});
  j["yaw_deg"] = c.yaw_deg;
  j["scores"] = std::move(scores);
  j["is_chosen"] = c.is_chosen;
  j["track_id"] = c.track_id;
  j["vel_pxps"] = c.vel_pxps;
  j["eligible"] = c.eligible;
  return j;
}

ojson to_json(const CandidateList& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ojson out = ojson::array();
  for (const BodyCandidate& c : list) out.push_back(to_json(c));
  return out;
}

}  // namespace edge
