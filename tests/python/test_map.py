"""velmor.map: the table map, its loaders and its queries."""

import copy
import fractions
import json
import math
import pathlib
import re
import struct

import pytest

import velmor.map
from velmor.map import (
    FtmapDictEntry,
    FtmapFileError,
    FtmapParseError,
    MapSegment,
    SegmentKind,
    SensorOffset,
    WorldMap,
)

LINE, WALL = SegmentKind.LINE, SegmentKind.WALL


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def document(**changes):
    """The text of a valid ftmap document (120 x 80, one line, one wall) with top-level changes."""
    doc = {
        "format": "flowchart-table-map",
        "version": 1,
        "table": {"widthCm": 120, "heightCm": 80},
        "lines": [
            {"kind": "line", "startX": 10, "startY": 20, "endX": 30, "endY": 20, "widthCm": 2},
            {"kind": "wall", "startX": 5, "startY": 0, "endX": 5, "endY": 10, "widthCm": 1},
        ],
    }
    doc.update(changes)
    return json.dumps(doc)


def entry_doc(**changes):
    """A valid document whose first entry carries the changes (a value of None deletes a key)."""
    entry = {"kind": "line", "startX": 10, "startY": 20, "endX": 30, "endY": 20, "widthCm": 2}
    entry.update(changes)
    return document(lines=[{k: v for k, v in entry.items() if v is not None}])


def table_doc(**table):
    return document(table=table)


def expected_segments(doc):
    """What the loader must store: document y runs downwards, map y upwards, in float32."""
    height = f32(doc["table"]["heightCm"])
    return [
        MapSegment(
            kind=LINE if e["kind"] == "line" else WALL,
            start_x=e["startX"],
            start_y=f32(height - f32(e["startY"])),
            end_x=e["endX"],
            end_y=f32(height - f32(e["endY"])),
            width_cm=e["widthCm"],
        )
        for e in doc.get("lines", [])
    ]


def state(world):
    return (world.width_cm, world.height_cm, world.segments)


@pytest.fixture
def table():
    """A 200 x 100 table without segments: only the border walls."""
    world = WorldMap()
    world.width_cm, world.height_cm = 200, 100
    return world


BORDER_WALLS_200_100 = [
    MapSegment(kind=WALL, start_x=0, start_y=0, end_x=200, end_y=0),
    MapSegment(kind=WALL, start_x=200, start_y=0, end_x=200, end_y=100),
    MapSegment(kind=WALL, start_x=200, start_y=100, end_x=0, end_y=100),
    MapSegment(kind=WALL, start_x=0, start_y=100, end_x=0, end_y=0),
]


class TestExampleTables:
    def test_examples_are_present(self, tables_dir):
        names = {p.name for p in tables_dir.glob("*.ftmap.json")}
        assert {"competition.ftmap.json", "small.ftmap.json"} <= names

    def test_every_loader_agrees_with_the_document(self, tables_dir):
        for path in sorted(tables_dir.glob("*.ftmap.json")):
            text = path.read_text()
            doc = json.loads(text)
            from_path, from_text, from_dicts = WorldMap(), WorldMap(), WorldMap()
            from_path.load_ftmap(path)
            from_text.parse_ftmap(text)
            from_dicts.load_from_dict(
                doc["table"]["widthCm"], doc["table"]["heightCm"], doc.get("lines", [])
            )
            expected = (doc["table"]["widthCm"], doc["table"]["heightCm"], expected_segments(doc))
            for world in (from_path, WorldMap.from_file(str(path)), from_text, from_dicts):
                assert state(world) == expected, path.name

    def test_small_table(self, tables_dir):
        world = WorldMap.from_file(tables_dir / "small.ftmap.json")
        assert (world.width_cm, world.height_cm) == (120, 80)
        assert [s.kind for s in world.lines()] == [LINE] * 3
        walls = world.walls()
        assert [s.kind for s in walls] == [WALL] * 5
        assert walls[1:] == [
            MapSegment(kind=WALL, start_x=0, start_y=0, end_x=120, end_y=0),
            MapSegment(kind=WALL, start_x=120, start_y=0, end_x=120, end_y=80),
            MapSegment(kind=WALL, start_x=120, start_y=80, end_x=0, end_y=80),
            MapSegment(kind=WALL, start_x=0, start_y=80, end_x=0, end_y=0),
        ]
        assert world.is_on_line(60, 40)  # where the two long lines cross
        assert world.is_on_wall(90, 70) and not world.is_on_line(90, 70)


FTMAP_MESSAGE = "exact"
LIBRARY_MESSAGE = "contains"

PARSE_ERRORS = [
    pytest.param("", "ftmap root must be an object", FTMAP_MESSAGE, id="empty"),
    pytest.param("[1, 2]", "ftmap root must be an object", FTMAP_MESSAGE, id="array-root"),
    pytest.param('{"format": "x"', "ftmap parse error: ", "prefix", id="unreadable"),
    pytest.param(
        document(format="Flowchart-Table-Map"),
        "ftmap format must be 'flowchart-table-map'",
        FTMAP_MESSAGE,
        id="format-case",
    ),
    pytest.param(document(version=2), "ftmap version must be 1", FTMAP_MESSAGE, id="version-2"),
    pytest.param(document(table=[120, 80]), "ftmap.table missing", FTMAP_MESSAGE, id="table-array"),
    pytest.param(
        document(lines=None), "ftmap.lines must be an array", FTMAP_MESSAGE, id="lines-null"
    ),
    pytest.param(
        document(lines=[5]), "ftmap.lines entry must be an object", FTMAP_MESSAGE, id="entry-number"
    ),
    pytest.param(
        entry_doc(kind="Line"),
        "ftmap.lines.kind must be 'line' or 'wall'",
        FTMAP_MESSAGE,
        id="kind-case",
    ),
    # yaml-cpp's own lookup (invalid node) and conversion errors, which name the key or the spot.
    pytest.param(entry_doc(widthCm=None), '"widthCm"', LIBRARY_MESSAGE, id="entry-missing-width"),
    pytest.param(entry_doc(kind=None), '"kind"', LIBRARY_MESSAGE, id="entry-missing-kind"),
    pytest.param(table_doc(widthCm=120), '"heightCm"', LIBRARY_MESSAGE, id="table-missing-height"),
    pytest.param(document(version="1.0"), "bad conversion", LIBRARY_MESSAGE, id="version-text"),
    pytest.param(entry_doc(startX="ten"), "bad conversion", LIBRARY_MESSAGE, id="number-text"),
    pytest.param(document(format={}), "bad conversion", LIBRARY_MESSAGE, id="format-map"),
    pytest.param(entry_doc(kind=["line"]), "bad conversion", LIBRARY_MESSAGE, id="kind-array"),
]


class TestParseFtmap:
    @pytest.mark.parametrize("text, message, how", PARSE_ERRORS)
    def test_malformed_documents_raise_ftmap_parse_error(self, text, message, how):
        with pytest.raises(FtmapParseError) as raised:
            WorldMap().parse_ftmap(text)
        assert isinstance(raised.value, ValueError)
        text = str(raised.value)
        if how == FTMAP_MESSAGE:
            assert text == message
        elif how == "prefix":
            assert text.startswith(message) and len(text) > len(message)
        else:
            assert message in text

    def test_error_is_a_value_error(self):
        assert issubclass(FtmapParseError, ValueError)
        assert issubclass(FtmapFileError, FtmapParseError)
        with pytest.raises(ValueError):
            WorldMap().parse_ftmap("")

    @pytest.mark.parametrize(
        "text",
        [
            pytest.param(document(version="1"), id="quoted-version"),
            pytest.param(document(extra={"a": [1]}), id="extra-key"),
            pytest.param(entry_doc(startX="10", colour="red"), id="quoted-number"),
        ],
    )
    def test_lenient_documents_are_accepted(self, text):
        world = WorldMap()
        world.parse_ftmap(text)
        assert (world.width_cm, world.height_cm) == (120, 80)

    def test_document_y_is_flipped(self):
        world = WorldMap()
        world.parse_ftmap(document())
        assert world.segments == [
            MapSegment(kind=LINE, start_x=10, start_y=60, end_x=30, end_y=60, width_cm=2),
            MapSegment(kind=WALL, start_x=5, start_y=80, end_x=5, end_y=70, width_cm=1),
        ]


class TestLoadFtmap:
    @pytest.fixture
    def ftmap_file(self, tmp_path):
        path = tmp_path / "table.ftmap.json"
        path.write_text(document())
        return path

    @pytest.mark.parametrize("as_path", [pathlib.Path, str], ids=["pathlib", "str"])
    def test_path_kinds(self, ftmap_file, as_path):
        world = WorldMap()
        world.load_ftmap(as_path(ftmap_file))
        assert state(world) == (120, 80, expected_segments(json.loads(document())))

    def test_missing_file_keeps_the_map(self, ftmap_file, tmp_path):
        world = WorldMap.from_file(ftmap_file)
        before = state(world)
        missing = str(tmp_path / "nowhere" / "table.ftmap.json")
        with pytest.raises(FtmapParseError) as raised:
            world.load_ftmap(missing)
        assert str(raised.value) == "cannot open ftmap file: " + missing
        assert state(world) == before

    def test_malformed_file(self, tmp_path):
        path = tmp_path / "bad.ftmap.json"
        path.write_text(entry_doc(endY=None))
        with pytest.raises(FtmapParseError, match="endY"):
            WorldMap.from_file(path)

    @pytest.mark.parametrize(
        "text, where, loader_says",
        [
            pytest.param('{"format": "flowchart-table-map"\n "version": 1}', ":2:10: ",
                         "(ftmap parse error: ", id="missing-comma"),
            pytest.param('{"format": "flowchart-table-map", "version": 1,\n', ":2:1: ",
                         "(ftmap parse error: ", id="cut-short"),
            pytest.param('{format: "flowchart-table-map", "version": 2}', ":1:3: ",
                         "(ftmap version must be 1)", id="unquoted-key"),
            pytest.param(document(table=None), ": ", "ftmap.table missing", id="valid-json"),
        ],
    )
    @pytest.mark.parametrize("load", ["load_ftmap", "from_file"])
    def test_broken_files_are_named_and_located(self, tmp_path, text, where, loader_says, load):
        path = tmp_path / "broken.ftmap.json"
        path.write_text(text)
        with pytest.raises(FtmapParseError) as raised:
            if load == "from_file":
                WorldMap.from_file(path)
            else:
                WorldMap().load_ftmap(path)
        message = str(raised.value)
        assert message.startswith(str(path) + where), message
        assert loader_says in message
        assert ("not valid JSON" in message) == (where != ": ")

    @pytest.mark.parametrize(
        "text, field, shown",
        [
            pytest.param(table_doc(widthCm=".nan", heightCm=80), "table.widthCm", "nan",
                         id="nan-width"),
            pytest.param(table_doc(widthCm=120, heightCm=0), "table.heightCm", "0",
                         id="zero-height"),
            pytest.param(table_doc(widthCm=-120, heightCm=80), "table.widthCm", "-120",
                         id="negative-width"),
            pytest.param(table_doc(widthCm=1e38, heightCm=80), "table.widthCm", "1e+38",
                         id="absurd-width"),
            pytest.param(entry_doc(widthCm=0), "lines[0].widthCm", "0", id="zero-line-width"),
            pytest.param(entry_doc(widthCm="-.inf"), "lines[0].widthCm", "-inf",
                         id="infinite-line-width"),
            pytest.param(entry_doc(startX=".nan"), "lines[0].startX", "nan", id="nan-coordinate"),
        ],
    )
    @pytest.mark.parametrize("load", ["load_ftmap", "from_file"])
    def test_values_no_table_has_are_refused(self, ftmap_file, tmp_path, text, field, shown,
                                             load):
        path = tmp_path / "odd.ftmap.json"
        path.write_text(text)
        world = WorldMap.from_file(ftmap_file)
        before = state(world)
        with pytest.raises(FtmapFileError) as raised:
            if load == "from_file":
                WorldMap.from_file(path)
            else:
                world.load_ftmap(path)
        bound = f"{velmor.map.MAX_EXTENT_CM:g}"
        assert str(raised.value) == (f"{path}: {field} must be a number of cm "
                                     + (f"above 0 and at most {bound}" if "Cm" in field
                                        else f"from -{bound} to {bound}") + f", not {shown}")
        assert (raised.value.path, raised.value.field) == (str(path), field)
        assert state(world) == before
        # The document parser itself takes any number.
        WorldMap().parse_ftmap(text)

    @pytest.mark.parametrize(
        "make, says",
        [
            pytest.param(lambda p: p.mkdir(), "is a folder, not an ftmap file", id="folder"),
            pytest.param(lambda p: p.write_text(entry_doc(startX=12345).replace("12345", "1e400")),
                         "1e400 is too large for a number", id="number-beyond-a-double"),
            pytest.param(lambda p: p.write_text(document()[:-30]), "not valid JSON", id="cut-short"),
            pytest.param(lambda p: p.write_bytes(b" " * (velmor.map.MAX_FILE_BYTES + 1)),
                         "bytes, more than the", id="oversized"),
        ],
    )
    def test_unreadable_files_raise_the_file_error(self, tmp_path, make, says):
        path = tmp_path / "table.ftmap.json"
        make(path)
        with pytest.raises(FtmapFileError) as raised:
            WorldMap.from_file(path)
        message = str(raised.value)
        assert message.startswith(str(path)) and says in message, message
        assert "yaml" not in message.lower()
        assert raised.value.path == str(path)
        assert isinstance(raised.value, FtmapParseError)

    def test_from_file_builds_the_calling_class(self, ftmap_file):
        class Table(WorldMap):
            pass

        world = Table.from_file(ftmap_file)
        assert type(world) is Table
        assert world.width_cm == 120

    def test_path_must_be_path_like(self):
        with pytest.raises(TypeError):
            WorldMap().load_ftmap(5)


def entry_dict(**changes):
    entry = {"kind": "line", "startX": 10, "startY": 20, "endX": 30, "endY": 20, "widthCm": 2}
    entry.update(changes)
    return entry


class TestLoadFromDict:
    EXPECTED = [MapSegment(kind=LINE, start_x=10, start_y=80, end_x=30, end_y=80, width_cm=2)]

    @pytest.mark.parametrize(
        "entries",
        [
            pytest.param(
                [FtmapDictEntry(start_x=10, start_y=20, end_x=30, end_y=20, width_cm=2)],
                id="entry",
            ),
            pytest.param([entry_dict()], id="dict"),
            pytest.param((entry_dict(name="centre", colour=None),), id="tuple-extra-keys"),
            pytest.param(
                iter([entry_dict(startX=fractions.Fraction(20, 2), widthCm=2.0)]), id="iterator"
            ),
        ],
    )
    def test_entry_forms(self, entries):
        world = WorldMap()
        world.load_from_dict(200, 100, entries)
        assert state(world) == (200, 100, self.EXPECTED)

    def test_mixed_entries_keep_their_order(self):
        world = WorldMap()
        world.load_from_dict(
            200, 100, [entry_dict(kind="wall"), FtmapDictEntry(kind="line"), entry_dict()]
        )
        assert [s.kind for s in world.segments] == [WALL, LINE, LINE]

    def test_entry_defaults(self):
        entry = FtmapDictEntry()
        assert entry.kind == "line"
        assert (entry.start_x, entry.start_y, entry.end_x, entry.end_y, entry.width_cm) == (0,) * 5
        entry.kind, entry.end_y = "wall", 0.1
        assert (entry.kind, entry.end_y) == ("wall", f32(0.1))

    @pytest.mark.parametrize(
        "entry, message",
        [
            pytest.param({"kind": "line"}, "startX", id="only-kind"),
            pytest.param(
                {k: v for k, v in entry_dict().items() if k != "widthCm"}, "widthCm", id="no-width"
            ),
            pytest.param(
                {k: v for k, v in entry_dict().items() if k != "kind"}, "kind", id="no-kind"
            ),
            pytest.param(entry_dict(startY="20"), "startY", id="number-as-text"),
            pytest.param(entry_dict(endX=None), "endX", id="number-none"),
            pytest.param(entry_dict(endY=True), "endY", id="number-bool"),
            pytest.param(entry_dict(kind=1), "kind", id="kind-number"),
            pytest.param(
                entry_dict(kind="Wall"), "ftmap.lines.kind must be 'line' or 'wall'", id="kind-case"
            ),
            pytest.param(5, "FtmapDictEntry or a dict", id="not-an-entry"),
        ],
    )
    def test_malformed_entries(self, entry, message):
        with pytest.raises(FtmapParseError, match=re.escape(message)):
            WorldMap().load_from_dict(200, 100, [entry_dict(), entry])

    def test_entries_must_be_iterable(self):
        with pytest.raises(TypeError):
            WorldMap().load_from_dict(200, 100, 5)


class TestSegments:
    def test_reads_are_copies(self):
        world = WorldMap()
        world.segments = [MapSegment(kind=LINE, end_x=10), MapSegment(kind=WALL, end_y=10)]
        read = world.segments
        read[0].end_x = 99
        read.append(MapSegment())
        world.lines()[0].end_x = 99
        world.walls()[0].end_y = 99
        assert world.segments == [MapSegment(kind=LINE, end_x=10), MapSegment(kind=WALL, end_y=10)]
        assert world.segments is not world.segments

    def test_assignment_replaces(self):
        world = WorldMap()
        world.segments = [MapSegment(kind=WALL)]
        world.segments = (MapSegment(start_x=1), MapSegment(start_x=2))
        assert [s.start_x for s in world.segments] == [1, 2]
        world.segments = []
        assert world.segments == []

    @pytest.mark.parametrize("value", [[MapSegment(), 5], MapSegment(), None])
    def test_assignment_needs_segments(self, value):
        world = WorldMap()
        world.segments = [MapSegment(start_x=3)]
        with pytest.raises(TypeError):
            world.segments = value
        assert world.segments == [MapSegment(start_x=3)]

    def test_assignments_keep_the_queries_current(self, tables_dir):
        # A loaded map answers from its grid; assigning fields must not leave a stale one behind,
        # even when the number of segments stays the same.
        world = WorldMap.from_file(tables_dir / "competition.ftmap.json")
        moved = [MapSegment(kind=s.kind, start_x=s.start_x + 7, start_y=s.start_y,
                            end_x=s.end_x + 7, end_y=s.end_y, width_cm=s.width_cm)
                 for s in world.segments]
        fresh = WorldMap()
        fresh.width_cm, fresh.height_cm, fresh.segments = 300, 200, moved
        world.segments = moved
        points = [(x, y) for x in range(0, 300, 7) for y in range(0, 200, 7)]
        for x, y in points:
            assert world.is_on_line(x, y) == fresh.is_on_line(x, y), (x, y)
            assert world.is_on_wall(x, y) == fresh.is_on_wall(x, y), (x, y)
            assert world.distance_to_nearest_line(x, y) == fresh.distance_to_nearest_line(x, y)
            assert world.distance_to_nearest_wall(x, y) == fresh.distance_to_nearest_wall(x, y)

    @pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy])
    def test_map_copies_are_independent(self, table, duplicate):
        table.segments = [MapSegment(kind=LINE, end_x=10)]
        twin = duplicate(table)
        assert type(twin) is WorldMap and state(twin) == state(table)
        twin.width_cm = 1
        twin.segments = []
        assert state(table) == (200, 100, [MapSegment(kind=LINE, end_x=10)])


class TestRecords:
    def test_segment_defaults_and_equality(self):
        segment = MapSegment()
        assert segment == MapSegment(kind=LINE, start_x=0, start_y=0, end_x=0, end_y=0, width_cm=0)
        assert segment != MapSegment(width_cm=1)
        assert MapSegment(WALL, 1, 2, 3, 4, 5) == MapSegment(
            kind=WALL, start_x=1, start_y=2, end_x=3, end_y=4, width_cm=5
        )
        segment.kind, segment.width_cm = WALL, 0.1
        assert (segment.kind, segment.width_cm) == (WALL, f32(0.1))

    @pytest.mark.parametrize(
        "record",
        [
            MapSegment(kind=WALL, start_x=0.1, start_y=-2, end_x=1e6, end_y=2 / 3, width_cm=1.5),
            SensorOffset(0.1, -2.5),
        ],
    )
    def test_repr_round_trips(self, record):
        namespace = {
            "MapSegment": MapSegment,
            "SegmentKind": SegmentKind,
            "SensorOffset": SensorOffset,
        }
        assert eval(repr(record), namespace) == record

    def test_segment_kind_is_scoped(self):
        assert [int(k) for k in (LINE, WALL)] == [0, 1]
        assert not hasattr(velmor.map, "LINE") and not hasattr(velmor.map, "WALL")
        assert LINE != 0

    def test_sensor_offset(self):
        assert (SensorOffset().forward_cm, SensorOffset().strafe_cm) == (0, 0)
        offset = SensorOffset(strafe_cm=-2, forward_cm=5)
        assert offset == SensorOffset((5, -2)) and offset != SensorOffset(5, 2)
        offset.strafe_cm = 0.1
        assert offset.strafe_cm == f32(0.1)

    @pytest.mark.parametrize(
        "values, error", [((1, 2, 3), ValueError), ((1,), ValueError), (("a", 1), TypeError)]
    )
    def test_sensor_offset_from_bad_tuple(self, values, error):
        with pytest.raises(error):
            SensorOffset(values)

    @pytest.mark.parametrize(
        "obj",
        [
            velmor.map,
            FtmapParseError,
            FtmapFileError,
            SensorOffset,
            SegmentKind,
            MapSegment,
            FtmapDictEntry,
            WorldMap,
        ],
    )
    def test_documented(self, obj):
        assert obj.__doc__ and obj.__doc__.strip()


class TestQueries:
    def test_empty_map(self):
        world = WorldMap()
        assert state(world) == (0, 0, [])
        assert world.lines() == [] and world.walls() == []
        assert not world.is_on_line(0, 0) and not world.is_on_wall(0, 0)
        assert world.distance_to_nearest_line(1, 1) == math.inf
        assert world.distance_to_nearest_wall(1, 1) == math.inf

    def test_border_walls(self, table):
        assert table.walls() == BORDER_WALLS_200_100
        assert table.segments == []
        assert table.lines() == []

    @pytest.mark.parametrize(
        "x, y, on_wall, wall_distance",
        [
            (0.5, 50, True, 0.5),
            (0.6, 50, False, 0.6),
            (10, 50, False, 10),
            (-5, 50, False, 5),
            (100, 99.5, True, 0.5),
            (210, 110, False, math.hypot(10, 10)),
        ],
    )
    def test_wall_queries_on_border(self, table, x, y, on_wall, wall_distance):
        assert table.is_on_wall(x, y) is on_wall
        assert table.distance_to_nearest_wall(x, y) == pytest.approx(wall_distance, rel=1e-6)
        assert table.distance_to_nearest_line(x, y) == math.inf
        assert table.is_on_line(x, y) is False

    @pytest.mark.parametrize(
        "x, y, on_line, line_distance",
        [
            (100, 50, True, 0),
            (100, 51.5, True, 1.5),
            (100, 51.6, False, 1.6),
            (10, 50, False, 10),  # beyond the start point
            (100, 60, False, 10),
        ],
    )
    def test_line_queries(self, table, x, y, on_line, line_distance):
        table.segments = [
            MapSegment(kind=LINE, start_x=20, start_y=50, end_x=180, end_y=50, width_cm=3)
        ]
        assert table.is_on_line(x, y) is on_line
        assert table.is_on_black_line(x, y) is on_line
        assert table.distance_to_nearest_line(x, y) == pytest.approx(line_distance, abs=1e-5)
        assert not table.is_on_wall(x, y)  # lines never count as walls

    @pytest.mark.parametrize(
        "offset",
        [SensorOffset(12.25, -3.5), (12.25, -3.5), SensorOffset((12.25, -3.5))],
        ids=["record", "tuple", "record-from-tuple"],
    )
    def test_sensor_field_position(self, table, offset):
        assert table.sensor_field_position(100.5, 40.25, 0.0, offset) == (112.75, 36.75)
        x, y = table.sensor_field_position(100, 40, math.pi / 2, offset=offset)
        assert (x, y) == (pytest.approx(103.5, abs=1e-4), pytest.approx(52.25, abs=1e-4))

    def test_sensor_surface_queries(self, table):
        table.segments = [MapSegment(kind=LINE, start_x=20, start_y=50, end_x=180, end_y=50)]
        assert table.sensor_is_on_line(100, 40, 0.0, (0, 10))  # strafe is to the left
        assert not table.sensor_is_on_line(100, 40, 0.0, (0, -10))
        assert not table.sensor_is_on_line(100, 40, 0.0, SensorOffset())
        assert table.sensor_is_on_wall(10, 50, math.pi, (10, 0))  # facing -x onto the border
        assert not table.sensor_is_on_wall(10, 50, 0.0, (10, 0))

    @pytest.mark.parametrize("offset", [(1, 2, 3), "ab", [1, 2], None])
    def test_sensor_offset_must_convert(self, table, offset):
        with pytest.raises(TypeError):
            table.sensor_field_position(0, 0, 0, offset)


class TestProbesAndNearest:
    """The queries the simulator builds on: one probe per sensor, the nearest wall, and the
    on-surface tolerance of a segment, all by the map's own rules."""

    @pytest.fixture
    def furnished(self, table):
        table.segments = [
            MapSegment(kind=LINE, start_x=20, start_y=50, end_x=180, end_y=50, width_cm=3),
            MapSegment(kind=LINE, start_x=60, start_y=10, end_x=90, end_y=40, width_cm=1),
            MapSegment(kind=WALL, start_x=150, start_y=0, end_x=150, end_y=30, width_cm=2.2),
        ]
        return table

    @pytest.mark.parametrize("kind", [LINE, WALL])
    @pytest.mark.parametrize(
        "x, y, theta, offset",
        [
            (100, 40, 0.0, (0, 10)),
            (100, 40, 0.3, (8, -6)),
            (75, 24, 2.0, (1.5, 0.5)),
            (139, 20, 0.0, (11, -7)),
            (12, 50, math.pi, (11, 7)),
            (-30, 150, 1.0, (0, 0)),
        ],
    )
    def test_probe_agrees_with_the_separate_queries(self, furnished, kind, x, y, theta, offset):
        probe = furnished.probe_sensor(kind, x, y, theta, offset)
        fx, fy = furnished.sensor_field_position(x, y, theta, offset)
        assert (probe.x, probe.y) == (fx, fy)
        if kind == LINE:
            assert probe.on is furnished.sensor_is_on_line(x, y, theta, offset)
            assert probe.distance == furnished.distance_to_nearest_line(fx, fy)
        else:
            assert probe.on is furnished.sensor_is_on_wall(x, y, theta, offset)
            assert probe.distance == furnished.distance_to_nearest_wall(fx, fy)

    def test_probe_of_an_empty_kind(self):
        probe = WorldMap().probe_sensor(WALL, 1, 2, 0.0, (1, 0))
        assert (probe.x, probe.y, probe.on, probe.distance) == (2, 2, False, math.inf)
        assert "SensorProbe(" in repr(probe)

    @pytest.mark.parametrize(
        "x, y, expected",
        [
            (140, 20, MapSegment(kind=WALL, start_x=150, end_x=150, end_y=30, width_cm=2.2)),
            (100, 3, BORDER_WALLS_200_100[0]),  # bottom border
            (195, 60, BORDER_WALLS_200_100[1]),
            (50, 120, BORDER_WALLS_200_100[2]),  # off the table
            # Exactly as far from the inner wall as from the bottom border: the first in walls().
            (150, 40, MapSegment(kind=WALL, start_x=150, end_x=150, end_y=30, width_cm=2.2)),
            (0, 0, BORDER_WALLS_200_100[0]),  # a corner: both borders at 0, the first wins
        ],
    )
    def test_nearest_wall(self, furnished, x, y, expected):
        nearest = furnished.nearest_wall(x, y)
        assert nearest.segment == expected
        assert nearest.distance == furnished.distance_to_nearest_wall(x, y)

    def test_nearest_wall_without_walls_or_with_nan(self, furnished):
        assert WorldMap().nearest_wall(1, 1) is None
        assert furnished.nearest_wall(math.nan, 5) is None

    @pytest.mark.parametrize(
        "segment, tolerance",
        [
            (MapSegment(kind=LINE, start_x=20, start_y=50, end_x=180, end_y=50, width_cm=3), 1.5),
            (MapSegment(kind=LINE, start_x=20, start_y=50, end_x=180, end_y=50, width_cm=1), 0.75),
            (MapSegment(kind=LINE, start_x=60, start_y=10, end_x=90, end_y=40, width_cm=0), 0.75),
            (MapSegment(kind=WALL, start_x=150, start_y=0, end_x=150, end_y=30, width_cm=2.2),
             f32(1.1)),
            (MapSegment(kind=WALL, start_x=0, start_y=0, end_x=200, end_y=0, width_cm=0), 0.5),
            (MapSegment(kind=WALL, start_x=5, start_y=5, end_x=5, end_y=5, width_cm=4), 2.0),
            (MapSegment(kind=WALL, start_x=1, start_y=2, end_x=3, end_y=4, width_cm=math.nan), 0.5),
        ],
    )
    def test_surface_tolerance(self, segment, tolerance):
        measured = velmor.map.surface_tolerance(segment)
        assert measured == pytest.approx(tolerance, rel=1e-6)
        # A point that far from the centre along the normal is on; a little further is off.
        world = WorldMap()
        world.segments = [segment]
        is_on = world.is_on_wall if segment.kind == WALL else world.is_on_line
        length = math.hypot(segment.end_x - segment.start_x, segment.end_y - segment.start_y)
        nx, ny = ((segment.start_y - segment.end_y) / length,
                  (segment.end_x - segment.start_x) / length) if length else (0.0, 1.0)
        mx, my = (segment.start_x + segment.end_x) / 2, (segment.start_y + segment.end_y) / 2
        assert is_on(mx + nx * tolerance * (1 - 1e-4), my + ny * tolerance * (1 - 1e-4))
        assert not is_on(mx + nx * tolerance * (1 + 1e-4), my + ny * tolerance * (1 + 1e-4))

    def test_surface_tolerance_of_a_broken_segment_is_nan(self):
        broken = MapSegment(kind=LINE, start_x=math.nan, end_x=10, width_cm=1)
        assert math.isnan(velmor.map.surface_tolerance(broken))

    @pytest.mark.parametrize("obj", ["SensorProbe", "NearestSegment", "surface_tolerance"])
    def test_documented(self, obj):
        assert getattr(velmor.map, obj).__doc__.strip()
