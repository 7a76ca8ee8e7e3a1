#!/usr/bin/env python3
"""Writes the game's figure, content/data/veve.jm, in the model file format.

The figure stands with its soles on the model's z = 0 plane, facing +y (down
the flight), about 4.65 units tall (one stair step is one unit). Its proportions
and mass shares follow an adult human: the numbers below are the whole design,
and the file is regenerated from them with

    tools/figuregen/figuregen.py > content/data/veve.jm

Shapes: 1 box, 2 tube (collides and weighs as its box; drawn as a capsule along
the body's z axis), 3 ball. Hinge axes come from the joint's yaw and pitch:
yaw 0 gives the axis -x, yaw 180 gives +x; the stops are the hinge angle in
degrees, measured about that axis.
"""

import sys

# World: gravity in units/s^2 for a figure of about 1.75 m drawn 4.65 units
# tall (9.81 m/s^2 at 0.375 m per unit is 26), lowered to 18 so that the
# limbs strike the steps slowly enough for the 20 ms physics step to keep
# their joints together; the fall still reads as a heavy body dropping. ERP
# and CFM: a joint pulled apart within one step is drawn back by more than
# half of the gap in the next; the CFM of 1e-4 lets a limb crushed between the trunk and a
# step give a little instead of tearing its joint open, and keeps clear of
# the stiff-solver blow-ups that a tiny CFM gives once limbs touch.
WORLD = dict(Gravity=17.9, Friction=1.0, ERP=0.56, CFM=1e-4,
             StandardSpeed=1.0, SpeedFactor=1.0, PoseDelay=0.0, PosePhase=0.0)

# Masses are a 75 kg adult's, except that the arms, the feet and the neck are
# heavier than a real one's share: with the 20 ms physics step, light limb ends
# whip round so fast that their joints visibly open. The trunk is lighter than
# a real one (a quarter of the whole instead of nearly half): a limb crushed
# between a heavy trunk and a step forces its joint open. MASS_SCALE then weighs the whole figure in model units:
# the push is a fixed force for one step, and on a 77-unit figure a push on the
# head or a forearm flung that part at 70 units/s and spun it apart from its
# neighbours. Scaling every mass alike keeps the ratios and the gravity-driven
# tumble; only the push meets a heavier body.
MASS_SCALE = 3.0

# name: (shape, centre (x, y, z), box size (x, y, z), tube length, tube diameter,
#        ball diameter, mass)
BODIES = [
    # id 1..13, in the order of the damage table. The feet are booted: deep,
    # heavy boxes centred under the ankle, which a strike on the toe or heel
    # spins far less than a slipper of a foot.
    ("paa",              3, (0.0, 0.02, 4.36), (0.56, 0.56, 0.56), 0.0, 0.0, 0.56, 5.5),
    ("kaula",            2, (0.0, 0.0, 3.93), (0.2, 0.2, 0.3), 0.1, 0.2, 0.0, 3.0),
    ("oikeakasivarsi",   2, (-0.63, 0.0, 3.25), (0.22, 0.22, 0.9), 0.68, 0.22, 0.0, 5.0),
    ("vasenkasivarsi",   2, (0.63, 0.0, 3.25), (0.22, 0.22, 0.9), 0.68, 0.22, 0.0, 5.0),
    ("kroppa",           1, (0.0, 0.0, 3.0), (0.9, 0.5, 1.55), 0.0, 0.0, 0.0, 21.25),
    ("oikeakyynarvarsi", 2, (-0.63, 0.0, 2.28), (0.19, 0.19, 1.0), 0.81, 0.19, 0.0, 5.5),
    ("vasenkyynarvarsi", 2, (0.63, 0.0, 2.28), (0.19, 0.19, 1.0), 0.81, 0.19, 0.0, 5.5),
    ("oikeareisi",       2, (-0.25, 0.0, 1.86), (0.32, 0.32, 1.02), 0.7, 0.32, 0.0, 7.5),
    ("vasenreisi",       2, (0.25, 0.0, 1.86), (0.32, 0.32, 1.02), 0.7, 0.32, 0.0, 7.5),
    ("oikeasaari",       2, (-0.25, 0.0, 0.77), (0.26, 0.26, 1.1), 0.84, 0.26, 0.0, 3.5),
    ("vasensaari",       2, (0.25, 0.0, 0.77), (0.26, 0.26, 1.1), 0.84, 0.26, 0.0, 3.5),
    ("oikeajalkatera",   1, (-0.25, 0.06, 0.135), (0.28, 0.66, 0.27), 0.0, 0.0, 0.0, 4.0),
    ("vasenjalkatera",   1, (0.25, 0.06, 0.135), (0.28, 0.66, 0.27), 0.0, 0.0, 0.0, 4.0),
]

ID = {name: i + 1 for i, (name, *_rest) in enumerate(BODIES)}

# Hinges: name, body 1, body 2, anchor, (yaw, pitch), low stop, high stop.
# Body 1 turns by the hinge angle relative to body 2.
HINGES = [
    # Knees bend the shin backwards only; yaw 0 (axis -x) makes that positive.
    ("oikeapolvi", "oikeasaari", "oikeareisi", (-0.25, 0.0, 1.33), (0, 0), 0, 140),
    ("vasenpolvi", "vasensaari", "vasenreisi", (0.25, 0.0, 1.33), (0, 0), 0, 140),
    # Elbows bend the forearm forwards only (axis +x).
    ("oikeakyynarpaa", "oikeakyynarvarsi", "oikeakasivarsi", (-0.63, 0.0, 2.8), (180, 0), 0, 145),
    ("vasenkyynarpaa", "vasenkyynarvarsi", "vasenkasivarsi", (0.63, 0.0, 2.8), (180, 0), 0, 145),
    # Ankles: toes up 20 degrees, down 45 (axis -x: toes down is positive).
    ("oikeanilkka", "oikeajalkatera", "oikeasaari", (-0.25, 0.0, 0.22), (0, 0), -20, 45),
    ("vasennilkka", "vasenjalkatera", "vasensaari", (0.25, 0.0, 0.22), (0, 0), -20, 45),
    # Hips swing the thigh forward 120 degrees, back 30 (axis +x).
    ("oikealonkka", "oikeareisi", "kroppa", (-0.25, 0.0, 2.33), (180, 0), -30, 120),
    ("vasenlonkka", "vasenreisi", "kroppa", (0.25, 0.0, 2.33), (180, 0), -30, 120),
    # The neck nods on the torso, the head tilts sideways on the neck (axis y).
    # The head's hinge sits inside the skull, near its centre: a rolling head
    # spins fast, and the nearer its joint is to its centre, the less that
    # spin moves the joint within one step.
    ("niska", "kaula", "kroppa", (0.0, 0.0, 3.77), (180, 0), -35, 45),
    ("paakallo", "paa", "kaula", (0.0, 0.0, 4.2), (90, 0), -30, 30),
]

# Ball joints: shoulders, where a hinge would pin the arm to one plane.
BALLS = [
    ("oikeaolkapaa", "oikeakasivarsi", "kroppa", (-0.6, 0.0, 3.68)),
    ("vasenolkapaa", "vasenkasivarsi", "kroppa", (0.6, 0.0, 3.68)),
]


def write(out, mass_scale=1.0, overrides=None):
    world = dict(WORLD, **(overrides or {}))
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
    for name, shape, pos, box, tube_len, tube_d, ball_d, mass in BODIES:
        line(2, "<Body>")
        value(3, "ID", ID[name])
        value(3, "Name", name)
        vector(3, "Position", "XYZ", pos)
        vector(3, "Rotation", "YPR", (0, 0, 0))
        value(3, "Twin", 0)
        vector(3, "BoxDimensions", "XYZ", box)
        value(3, "TubeLength", float(tube_len))
        value(3, "TubeDiameter", float(tube_d))
        value(3, "BallDiameter", float(ball_d))
        value(3, "Shape", shape)
        value(3, "Mass", float(round(mass * mass_scale, 6)))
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
    for i, (name, b1, b2, anchor, rot, lo, hi) in enumerate(HINGES, 1):
        joint("RevoluteJoint", i, name, b1, b2, anchor, rot, lo, hi, 0.3)
    line(1, "</RevoluteJoints>")
    line(1, "<PrismaticJoints>")
    line(1, "</PrismaticJoints>")
    line(1, "<SphericalJoints>")
    for i, (name, b1, b2, anchor) in enumerate(BALLS, 1):
        joint("SphericalJoint", i, name, b1, b2, anchor, (0, 0), 0, 0, None)
    line(1, "</SphericalJoints>")
    line(1, "<Behaviors>")
    line(1, "</Behaviors>")
    line(0, "</Model>")


if __name__ == "__main__":
    # Tuning runs: figuregen.py [MASS_SCALE [Key=value ...]]
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else MASS_SCALE
    extra = dict((k, float(v)) for k, v in (a.split("=") for a in sys.argv[2:]))
    masses = {k[5:]: v for k, v in extra.items() if k.startswith("mass.")}
    BODIES[:] = [b[:7] + (masses.get(b[0], b[7]),) for b in BODIES]
    write(sys.stdout, scale, {k: v for k, v in extra.items() if not k.startswith("mass.")})
