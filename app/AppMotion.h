// Motion measures over one person's history: the recogniser's point volume, ground speed and the
// agitation of hands and feet.
#pragma once

#include "ActionRecognizer.h"
#include "AppFindings.h"

// Fills one slice per finding of a full history; usable when fewer than three findings lack a
// normalised pose. A history that is not full leaves the volume as it was.
bool getPointVolume(const Kinetra::FindingsHistory& history, Velmor::FPointVolume& volume);
// Speed in km/h between the finding four passes back and the latest, and its mean over five findings.
void updateVelocity(Kinetra::FindingsHistory& history);
// Mean movement of one normalised key point between consecutive findings of a full history.
bool calculateKeypointAverageAgitation(const Kinetra::FindingsHistory& history, Velmor::BodypixBodyPart part,
                                       float& agitation);
void updateAverageHandsAgitation(Kinetra::FindingsHistory& history);
void updateAverageFeetAgitation(Kinetra::FindingsHistory& history);
// Total movement of elbows and wrists (knees and ankles) over a full history.
void updateHandsAgitation(Kinetra::FindingsHistory& history);
void updateFeetAgitation(Kinetra::FindingsHistory& history);
