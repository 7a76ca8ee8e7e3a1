#!/usr/bin/env python3
"""Writes the game's figure, content/data/veve.jm, in the model file format.

The figure stands with its soles on the model's z = 0 plane, facing +y (down
the flight), about 4.65 units tall (one stair step is one unit). Its proportions
and mass shares follow an adult human: the numbers below are the whole design,
PARAMS holds every one the tuning moves (TUNING.md), and the file is
regenerated from them with

    tools/figuregen/figuregen.py > content/data/veve.jm

Shapes: 1 box, 2 tube (collides and weighs as its box; drawn as a capsule along
the body's z axis), 3 ball. Hinge axes come from the joint's yaw and pitch:
yaw 0 gives the axis -x, yaw 180 gives +x; the stops are the hinge angle in
degrees, measured about that axis.
"""

import json
import math
import sys

# Every number the tuning moves, in one place. figuregen.py --set KEY=VALUE
# (or --params FILE.json) overrides any of them for a screening run; see
# TUNING.md beside this file for what was tried and why.
PARAMS = dict(
    # World. Gravity in units/s^2 (one unit is one stair step, about 0.375 m;
    # a real 9.81 would be 26 here): the figure falls its own height in
    # 1.24 s. A faster fall hits harder than the 20 ms step holds the joints
    # together (from 6.5 some open), and leaves the push a smaller share of
    # the fall's energy (at 9 the tumble under gravity decided the score
    # whatever the push). ERP and CFM of the joints (the world's values; the
    # stops keep their own).
    Gravity=6.0, ERP=0.8, CFM=1e-4,
    # Total mass in model units, and each part's share of it: the ends
    # (head, arms, shins, feet) at the heavy end of a person's range and the
    # trunk at the light end, so that a pushed arm or foot is not flung
    # faster than its joints can follow (see HUMAN_SHARES for the limits).
    total_mass=300.0,
    share_head=0.10, share_neck=0.024, share_upperarm=0.054, share_trunk=0.30,
    share_forearm=0.044, share_thigh=0.16, share_shin=0.06, share_foot=0.027,
    # Forward shift of the whole figure on the top step (+y is down the flight;
    # the step's front edge is 0.5 in front of the figure's origin): the toes
    # stand over the edge, so a push down the flight tips the figure over it.
    stance_y=0.28,
    # Arms: forearm length and thickness (box side), where the elbow hinge sits
    # (height of the anchor) and how far it bends.
    forearm_len=1.0, forearm_d=0.19, elbow_lo=0.0, elbow_hi=145.0,
    # How far the forearms are bent forward in the standing pose, degrees
    # (the elbow's stops stay where they are on the arm: its hinge angle
    # counts from the pose the figure is built in). Bent, a forearm pushed
    # inwards passes in front of the body instead of slamming into the thigh.
    elbow_bend=90.0,
    upperarm_d=0.21,
    # Height of the elbow's hinge: the upper arm's box ends at 2.8; the nearer
    # the anchor to the centre of the capsule's rounded end, the shorter the
    # lever a spinning forearm has on the joint.
    elbow_z=2.85,
    # Feet: length (y), height (z) and width (x) of the booted foot box.
    foot_len=0.6, foot_h=0.27, foot_w=0.28,
    # The foot's shape: 1, the booted box above; 3, a ball of foot_ball_d
    # (it rolls off an edge a box's corner hooks on, but with a fifth of the
    # box's inertia it spins much faster and opens the ankle: not used).
    # foot_y is how far the foot's centre sits in front of the ankle.
    foot_shape=1, foot_ball_d=0.3, foot_y=0.06,
    # Where the knee and ankle hinges sit (height) and how far they turn
    # (degrees; knee: shin backwards, ankle: toes down positive), and the
    # hips' stops (thigh forward positive).
    knee_z=1.33, knee_lo=0.0, knee_hi=140.0,
    ankle_z=0.22, ankle_lo=-20.0, ankle_hi=45.0,
    hip_lo=-30.0, hip_hi=120.0,
    # Contact boxes: the forearm's box may be shorter than the drawn capsule
    # (0 keeps it the capsule's length); shins' and thighs' thickness.
    forearm_box_len=0.0, shin_d=0.26, thigh_d=0.32,
)

# An adult's mass shares, percent of the whole, for the figure's parts (head
# and neck split as 6.9 and 1.2; the forearm carries the hand). Every share
# of the figure must stay within 2x of these, the trunk the heaviest part.
HUMAN_SHARES = dict(share_head=6.9, share_neck=1.2, share_upperarm=2.7, share_trunk=43.5,
                    share_forearm=2.2, share_thigh=14.2, share_shin=4.3, share_foot=1.4)

SHARE_OF = {
    "paa": "share_head", "kaula": "share_neck",
    "oikeakasivarsi": "share_upperarm", "vasenkasivarsi": "share_upperarm",
    "kroppa": "share_trunk",
    "oikeakyynarvarsi": "share_forearm", "vasenkyynarvarsi": "share_forearm",
    "oikeareisi": "share_thigh", "vasenreisi": "share_thigh",
    "oikeasaari": "share_shin", "vasensaari": "share_shin",
    "oikeajalkatera": "share_foot", "vasenjalkatera": "share_foot",
}


def build(p):
    """Bodies, hinges and ball joints of the figure for the parameters p."""
    dy = p["stance_y"]
    fl, fd = p["forearm_len"], p["forearm_d"]
    ud = p["upperarm_d"]
    elbow_z = p["elbow_z"]
    # The forearm hangs from the elbow, bent forward by elbow_bend; its box
    # starts just below the hinge.
    bend = math.radians(p["elbow_bend"])
    forearm_z = elbow_z - (fl / 2 + 0.02) * math.cos(bend)
    forearm_y = (fl / 2 + 0.02) * math.sin(bend)
    foot_l, foot_h, foot_w = p["foot_len"], p["foot_h"], p["foot_w"]
    fbl = p["forearm_box_len"] or fl
    sd, td = p["shin_d"], p["thigh_d"]
    if p["foot_shape"] == 3:
        fr = p["foot_ball_d"] / 2
        foot = (3, fr, (2 * fr, 2 * fr, 2 * fr), 2 * fr)
    else:
        foot = (1, foot_h / 2, (foot_w, foot_l, foot_h), 0.0)
    total = sum(p[k] for k in SHARE_OF.values())
    for key, human in HUMAN_SHARES.items():
        share = 100 * p[key] / total
        if not human / 2 <= share <= human * 2:
            sys.exit("figuregen: %s is %.2f%% of the figure, outside 2x of a person's %.1f%%"
                     % (key, share, human))
    if max(SHARE_OF.values(), key=lambda k: p[k]) != "share_trunk":
        sys.exit("figuregen: the trunk must be the heaviest part")
    def mass(name):
        return p["total_mass"] * p[SHARE_OF[name]] / total

    def at(x, y, z):
        return (x, y + dy, z)

    # name: (shape, centre (x, y, z), box size (x, y, z), tube length, tube
    # diameter, ball diameter). Ids 1..13, in the order of the damage table.
    # The feet are booted: deep boxes centred under the ankle, which a strike
    # on the toe or heel spins far less than a slipper of a foot.
    shapes = [
        ("paa",              3, at(0.0, 0.02, 4.36), (0.56, 0.56, 0.56), 0.0, 0.0, 0.56),
        ("kaula",            2, at(0.0, 0.0, 3.93), (0.2, 0.2, 0.3), 0.1, 0.2, 0.0),
        ("oikeakasivarsi",   2, at(-0.63, 0.0, 3.25), (ud, ud, 0.9), 0.9 - ud, ud, 0.0),
        ("vasenkasivarsi",   2, at(0.63, 0.0, 3.25), (ud, ud, 0.9), 0.9 - ud, ud, 0.0),
        ("kroppa",           1, at(0.0, 0.0, 3.0), (0.9, 0.5, 1.55), 0.0, 0.0, 0.0),
        ("oikeakyynarvarsi", 2, at(-0.63, forearm_y, forearm_z), (fd, fd, fbl), fl - fd, fd, 0.0),
        ("vasenkyynarvarsi", 2, at(0.63, forearm_y, forearm_z), (fd, fd, fbl), fl - fd, fd, 0.0),
        ("oikeareisi",       2, at(-0.25, 0.0, 1.86), (td, td, 1.02), 0.7, td, 0.0),
        ("vasenreisi",       2, at(0.25, 0.0, 1.86), (td, td, 1.02), 0.7, td, 0.0),
        ("oikeasaari",       2, at(-0.25, 0.0, 0.77), (sd, sd, 1.1), 0.84, sd, 0.0),
        ("vasensaari",       2, at(0.25, 0.0, 0.77), (sd, sd, 1.1), 0.84, sd, 0.0),
        ("oikeajalkatera",   foot[0], at(-0.25, p["foot_y"], foot[1]), foot[2], 0.0, 0.0, foot[3]),
        ("vasenjalkatera",   foot[0], at(0.25, p["foot_y"], foot[1]), foot[2], 0.0, 0.0, foot[3]),
    ]
    # Turn of each body about the x axis, degrees (the model's first rotation
    # angle; the physics turns the body by minus that angle, so a forearm
    # swung forward, its hand towards +y, takes a negative one): only the
    # bent forearms are turned.
    turn = {"oikeakyynarvarsi": -p["elbow_bend"], "vasenkyynarvarsi": -p["elbow_bend"]}
    bodies = [s + (mass(s[0]), turn.get(s[0], 0.0)) for s in shapes]

    # Hinges: name, body 1, body 2, anchor, (yaw, pitch), low stop, high stop.
    # Body 1 turns by the hinge angle relative to body 2.
    hinges = [
        # Knees bend the shin backwards only; yaw 0 (axis -x) makes that positive.
        ("oikeapolvi", "oikeasaari", "oikeareisi", at(-0.25, 0.0, p["knee_z"]), (0, 0),
         p["knee_lo"], p["knee_hi"]),
        ("vasenpolvi", "vasensaari", "vasenreisi", at(0.25, 0.0, p["knee_z"]), (0, 0),
         p["knee_lo"], p["knee_hi"]),
        # Elbows bend the forearm forwards only (axis +x).
        ("oikeakyynarpaa", "oikeakyynarvarsi", "oikeakasivarsi", at(-0.63, 0.0, elbow_z), (180, 0),
         p["elbow_lo"] - p["elbow_bend"], p["elbow_hi"] - p["elbow_bend"]),
        ("vasenkyynarpaa", "vasenkyynarvarsi", "vasenkasivarsi", at(0.63, 0.0, elbow_z), (180, 0),
         p["elbow_lo"] - p["elbow_bend"], p["elbow_hi"] - p["elbow_bend"]),
        # Ankles: toes up 20 degrees, down 45 (axis -x: toes down is positive).
        ("oikeanilkka", "oikeajalkatera", "oikeasaari", at(-0.25, 0.0, p["ankle_z"]), (0, 0),
         p["ankle_lo"], p["ankle_hi"]),
        ("vasennilkka", "vasenjalkatera", "vasensaari", at(0.25, 0.0, p["ankle_z"]), (0, 0),
         p["ankle_lo"], p["ankle_hi"]),
        # Hips swing the thigh forward 120 degrees, back 30 (axis +x).
        ("oikealonkka", "oikeareisi", "kroppa", at(-0.25, 0.0, 2.33), (180, 0),
         p["hip_lo"], p["hip_hi"]),
        ("vasenlonkka", "vasenreisi", "kroppa", at(0.25, 0.0, 2.33), (180, 0),
         p["hip_lo"], p["hip_hi"]),
        # The neck nods on the torso, the head tilts sideways on the neck (axis y).
        # The head's hinge sits inside the skull, near its centre: a rolling head
        # spins fast, and the nearer its joint is to its centre, the less that
        # spin moves the joint within one step.
        ("niska", "kaula", "kroppa", at(0.0, 0.0, 3.77), (180, 0), -35, 45),
        ("paakallo", "paa", "kaula", at(0.0, 0.0, 4.2), (90, 0), -30, 30),
    ]

    # Ball joints: shoulders, where a hinge would pin the arm to one plane.
    balls = [
        ("oikeaolkapaa", "oikeakasivarsi", "kroppa", at(-0.6, 0.0, 3.68)),
        ("vasenolkapaa", "vasenkasivarsi", "kroppa", at(0.6, 0.0, 3.68)),
    ]
    world = dict(Gravity=p["Gravity"], Friction=1.0, ERP=p["ERP"], CFM=p["CFM"],
                 StandardSpeed=1.0, SpeedFactor=1.0, PoseDelay=0.0, PosePhase=0.0)
    return world, bodies, hinges, balls


def write(out, params):
    world, bodies, hinges, balls = build(params)
    ID = {name: i + 1 for i, (name, *_rest) in enumerate(bodies)}
    def line(level, text):
        out.write("\t" * level + text + "\n")

    def value(level, tag, v):
        if isinstance(v, float):
            v = "%f" % v
        line(level, "<%s>%s</%s>" % (tag, v, tag))

    def vector(level, tag, names, v):
        line(level, "<%s>" % tag)
        for n, x in zip(names, v):
            value(level + 1, n, float(x))
        line(level, "</%s>" % tag)

    line(0, '<Model FileVersion="1">')
    for key, v in world.items():
        value(1, key, float(v))
    line(1, "<Bodies>")
    for name, shape, pos, box, tube_len, tube_d, ball_d, mass, turn in bodies:
        line(2, "<Body>")
        value(3, "ID", ID[name])
        value(3, "Name", name)
        vector(3, "Position", "XYZ", pos)
        vector(3, "Rotation", "YPR", (turn, 0, 0))
        value(3, "Twin", 0)
        vector(3, "BoxDimensions", "XYZ", box)
        value(3, "TubeLength", float(tube_len))
        value(3, "TubeDiameter", float(tube_d))
        value(3, "BallDiameter", float(ball_d))
        value(3, "Shape", shape)
        value(3, "Mass", float(round(mass, 6)))
        line(2, "</Body>")
    line(1, "</Bodies>")

    def joint(tag, i, name, b1, b2, anchor, rot, lo, hi, length):
        line(2, "<%s>" % tag)
        value(3, "ID", i)
        value(3, "Name", name)
        vector(3, "Position", "XYZ", anchor)
        vector(3, "Rotation", "YPR", (rot[0], rot[1], 0))
        value(3, "Twin", 0)
        value(3, "Body1", ID[b1])
        value(3, "Body2", ID[b2])
        value(3, "Gain", 0.0)
        value(3, "MaxForce", 0.0)
        value(3, "LoStopValue", float(lo))
        value(3, "HiStopValue", float(hi))
        value(3, "LoStopFlag", 1 if lo is not None and tag == "RevoluteJoint" else 0)
        value(3, "HiStopFlag", 1 if hi is not None and tag == "RevoluteJoint" else 0)
        if length is not None:
            value(3, "Length", float(length))
        value(3, "Diameter", 0.1)
        line(2, "</%s>" % tag)

    line(1, "<RevoluteJoints>")
    for i, (name, b1, b2, anchor, rot, lo, hi) in enumerate(hinges, 1):
        joint("RevoluteJoint", i, name, b1, b2, anchor, rot, lo, hi, 0.3)
    line(1, "</RevoluteJoints>")
    line(1, "<PrismaticJoints>")
    line(1, "</PrismaticJoints>")
    line(1, "<SphericalJoints>")
    for i, (name, b1, b2, anchor) in enumerate(balls, 1):
        joint("SphericalJoint", i, name, b1, b2, anchor, (0, 0), 0, 0, None)
    line(1, "</SphericalJoints>")
    line(1, "<Behaviors>")
    line(1, "</Behaviors>")
    line(0, "</Model>")


def parse_args(argv):
    params = dict(PARAMS)
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--params":
            params.update(json.load(open(args.pop(0))))
        elif arg == "--set":
            key, value = args.pop(0).split("=", 1)
            if key not in PARAMS:
                sys.exit("figuregen: no parameter named %s" % key)
            params[key] = float(value)
        else:
            sys.exit("usage: figuregen.py [--params FILE.json] [--set KEY=VALUE]...")
    for key in params:
        if key not in PARAMS:
            sys.exit("figuregen: no parameter named %s" % key)
    return params


if __name__ == "__main__":
    write(sys.stdout, parse_args(sys.argv[1:]))
