"""The fuzz smoke's source check (scripts/fuzz-smoke-sources): a listed source counts as kept
only by code or data of its own that a target's link holds, not by an inline copy, a static
initializer or another archive's member of the same name."""
from pathlib import Path

from script_module import load_script

SCRIPT = Path(__file__).resolve().parents[3] / "scripts" / "fuzz-smoke-sources"


def load():
    return load_script(SCRIPT, "fuzz_smoke_sources_under_test")


NM = """
graph.cpp.o:
0000000000000000 T _ZN4vexo5buildEv
0000000000000000 W _ZN4vexo6inlineEv
0000000000000010 R _ZN4vexo5kNameE

regs.cpp.o:
0000000000000000 W _ZN4vexo6inlineEv
0000000000000000 T _ZN4vexo8registerEv
"""

CORE = "src/libvexo_smoke_core.a"


def map_line(archive, member, section):
    return f"  1000  1000  20  16         {archive}({member}):({section})\n"


def test_own_symbols_are_the_strong_ones():
    own = load().own_symbols(NM)
    assert own == {"graph.cpp.o": {"_ZN4vexo5buildEv", "_ZN4vexo5kNameE"}, "regs.cpp.o": {"_ZN4vexo8registerEv"}}


def test_a_member_is_kept_by_its_own_sections_only():
    mod = load()
    own = mod.own_symbols(NM)
    cases = [
        # sections the map holds, members kept
        ([("graph.cpp.o", ".text._ZN4vexo5buildEv")], {"graph.cpp.o"}),
        ([("graph.cpp.o", ".rodata._ZN4vexo5kNameE")], {"graph.cpp.o"}),
        # the inline copy the linker happened to take from regs.cpp.o, and its initializer
        ([("regs.cpp.o", ".text._ZN4vexo6inlineEv"), ("regs.cpp.o", ".text.startup"),
          ("regs.cpp.o", ".init_array")], set()),
        ([("regs.cpp.o", ".text.unlikely._ZN4vexo8registerEv")], {"regs.cpp.o"}),
    ]
    for sections, expected in cases:
        text = "".join(map_line(CORE, m, s) for m, s in sections)
        # A member of the same name in another archive is not the core's.
        text += map_line("src/libvexo_smoke_bridge.a", "graph.cpp.o", ".text._ZN4vexo5buildEv")
        assert mod.kept_members(text, CORE, own) == expected, sections
