"""tavrel.load_project: protected samples, address styles, datapoint types, texts and bad input.

Small projects are written here as archives, so each case shows the XML it reads; the shared
samples are read in place.
"""

from __future__ import annotations

import pathlib
import zipfile

import pytest

import tavrel
from project_samples import PROTECTED, SAMPLES, sample
from tavrel.project import ProjectError


def master(schema: int = 20) -> str:
    return (
        f'<?xml version="1.0" encoding="utf-8"?><KNX xmlns="http://knx.org/xml/project/{schema}">'
        '<MasterData><Manufacturers><Manufacturer Id="M-0083" Name="Maker &amp; Co"/></Manufacturers>'
        '<MediumTypes><MediumType Id="MT-0" Name="TP" Text="Twisted Pair"/></MediumTypes>'
        "</MasterData></KNX>"
    )


HARDWARE = (
    '<KNX><ManufacturerData><Manufacturer RefId="M-0083"><Hardware><Hardware Id="M-0083_H-1">'
    '<Products><Product Id="M-0083_H-1_P-1" Text="Switch actuator" OrderNumber="SA-8"/></Products>'
    '<Hardware2Programs><Hardware2Program Id="M-0083_H-1_HP-1"><ApplicationProgramRef RefId="M-0083_A-1"/>'
    "</Hardware2Program></Hardware2Programs></Hardware></Hardware></Manufacturer></ManufacturerData></KNX>"
)

APPLICATION = (
    '<KNX><ManufacturerData><Manufacturer RefId="M-0083"><ApplicationPrograms>'
    '<ApplicationProgram Id="M-0083_A-1"><Static><ComObjects>'
    '<ComObject Id="M-0083_A-1_O-0" Name="Switch" Text="Channel A" Number="0" FunctionText="On/Off"'
    ' DatapointType="DPST-1-1" ReadFlag="Disabled" WriteFlag="Enabled" CommunicationFlag="Enabled"'
    ' TransmitFlag="Disabled" UpdateFlag="Disabled" ReadOnInitFlag="Disabled"/>'
    '<ComObject Id="M-0083_A-1_O-1" Name="Value" Text="Channel B" Number="1" FunctionText="Value"'
    ' DatapointType="DPST-9-1" ReadFlag="Enabled" WriteFlag="Disabled" CommunicationFlag="Enabled"'
    ' TransmitFlag="Enabled" UpdateFlag="Disabled" ReadOnInitFlag="Disabled"/>'
    "</ComObjects><ComObjectRefs>"
    '<ComObjectRef Id="M-0083_A-1_O-0_R-1" RefId="M-0083_A-1_O-0" ReadFlag="Enabled"/>'
    '<ComObjectRef Id="M-0083_A-1_O-1_R-2" RefId="M-0083_A-1_O-1"/>'
    "</ComObjectRefs></Static></ApplicationProgram></ApplicationPrograms></Manufacturer>"
    "</ManufacturerData></KNX>"
)


def installation(groups: str, objects: str = "", style: str = "ThreeLevel") -> str:
    return (
        '<?xml version="1.0" encoding="utf-8"?><KNX xmlns="http://knx.org/xml/project/20">'
        '<Project Id="P-0001"><Installations><Installation Name=""><Topology>'
        '<Area Id="P-0001-0_A-1" Address="1" Name="Area"><Line Id="P-0001-0_L-1" Address="1"'
        ' Name="Line &#x31;" MediumTypeRefId="MT-0">'
        '<DeviceInstance Id="P-0001-0_DI-1" Address="5" Name="" ProductRefId="M-0083_H-1_P-1"'
        f' Hardware2ProgramRefId="M-0083_H-1_HP-1"><ComObjectInstanceRefs>{objects}</ComObjectInstanceRefs>'
        "</DeviceInstance></Line></Area></Topology>"
        '<Locations><Space Type="Building" Id="P-0001-0_BP-1" Name="House">'
        '<Space Type="Room" Id="P-0001-0_BP-2" Name="Kitchen">'
        '<DeviceInstanceRef RefId="P-0001-0_DI-1"/></Space></Space></Locations>'
        f"<GroupAddresses><GroupRanges>{groups}</GroupRanges></GroupAddresses>"
        "</Installation></Installations></Project></KNX>"
    )


def project_xml(style: str = "ThreeLevel", name: str = "Demo") -> str:
    return (
        '<?xml version="1.0" encoding="utf-8"?><KNX xmlns="http://knx.org/xml/project/20" CreatedBy="ETS5"'
        f' ToolVersion="5.7"><Project Id="P-0001"><ProjectInformation Name="{name}"'
        f' GroupAddressStyle="{style}"/></Project></KNX>'
    )


def write_project(path: pathlib.Path, zero: str, *, style: str = "ThreeLevel", name: str = "Demo",
                  extra: dict[str, str] | None = None) -> pathlib.Path:
    members = {
        "knx_master.xml": master(),
        "P-0001/project.xml": project_xml(style, name),
        "P-0001/0.xml": zero,
        "M-0083/Hardware.xml": HARDWARE,
        "M-0083/M-0083_A-1.xml": APPLICATION,
        **(extra or {}),
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, content in members.items():
            archive.writestr(member, content)
    return path


def ga(id_: int, raw: int, name: str = "", dpt: str | None = None, description: str = "") -> str:
    typed = f' DatapointType="{dpt}"' if dpt else ""
    return (f'<GroupAddress Id="P-0001-0_GA-{id_}" Address="{raw}" Name="{name}"'
            f' Description="{description}"{typed}/>')


# --- the shared samples -------------------------------------------------------------------------

@pytest.mark.parametrize("name", PROTECTED)
def test_protected_sample_opens_with_its_password(name: str) -> None:
    project = tavrel.load_project(sample(name), password=SAMPLES[name])
    assert project.info.protected
    assert project.group_addresses and project.devices


@pytest.mark.parametrize("name", PROTECTED)
@pytest.mark.parametrize("password, message", [(None, "password required"), ("wrong", "wrong password"),
                                               ("", "wrong password"), ("TEST", "wrong password")])
def test_protected_sample_refuses_missing_or_wrong_password(name: str, password: str | None,
                                                            message: str) -> None:
    with pytest.raises(tavrel.ProjectPasswordError, match=f"^{message}") as raised:
        tavrel.load_project(sample(name), password=password)
    assert isinstance(raised.value, ValueError)
    assert isinstance(raised.value, ProjectError)


@pytest.mark.parametrize("name, style, texts", [
    ("ets6_two_level", "two-level", {"1/0/1": "1/1"}),
    ("ets6_free", "free", {"0/4/1": "1025", "0/0/1": "1"}),
    ("testprojekt-ets6-functions", "three-level", {"0/0/1": "0/0/1"}),
])
def test_sample_address_text_follows_the_project_style(name: str, style: str, texts: dict) -> None:
    project = tavrel.load_project(sample(name))
    assert project.info.address_style == style
    for address, text in texts.items():
        assert project.group_addresses[address].text == text


def test_sample_functions_and_locations() -> None:
    project = tavrel.load_project(sample("testprojekt-ets6-functions"))
    (function,) = project.functions.values()
    assert (function.name, function.type) == ("LivingroomLight", "FT-1")
    assert [(m.address, m.role) for m in function.group_addresses] == [("0/0/1", "SwitchOnOff"),
                                                                      ("0/0/2", "InfoOnOff")]
    (building,) = project.locations
    (room,) = building.children
    assert (room.type, room.name, room.functions) == ("Room", "Livingroom", (function.id,))


def test_path_may_be_a_pathlib_path_or_text() -> None:
    path = sample("ets6_free")
    assert tavrel.load_project(path) == tavrel.load_project(str(path))


# --- written projects ---------------------------------------------------------------------------

@pytest.mark.parametrize("style, raw, text", [
    ("ThreeLevel", 2563, "1/2/3"),
    ("TwoLevel", 2563, "1/515"),
    ("Free", 2563, "2563"),
])
def test_written_project_address_styles(tmp_path: pathlib.Path, style: str, raw: int, text: str) -> None:
    path = write_project(tmp_path / "p.knxproj", installation(ga(1, raw, "G", "DPST-9-1")), style=style)
    group = tavrel.load_project(path).group_addresses["1/2/3"]
    assert (group.address, group.raw, group.text) == ("1/2/3", raw, text)


@pytest.mark.parametrize("written, dpt, dpt_main", [
    ("DPST-9-1", "9.001", None),
    ("DPT-9", None, 9),
    ("DPST-232-600", "232.600", None),
    ("DPST-1-1 DPST-1-2", "1.001", None),
    ("dpst-5-1", "5.001", None),
])
def test_datapoint_types_are_normalised(tmp_path: pathlib.Path, written: str, dpt: str | None,
                                        dpt_main: int | None) -> None:
    path = write_project(tmp_path / "p.knxproj", installation(ga(1, 1, "G", written)))
    group = tavrel.load_project(path).group_addresses["0/0/1"]
    assert (group.dpt, group.dpt_main) == (dpt, dpt_main)
    if dpt is not None:
        assert tavrel.normalize_dpt(written.split()[0]) == dpt


def test_unreadable_datapoint_type_is_a_warning(tmp_path: pathlib.Path) -> None:
    path = write_project(tmp_path / "p.knxproj", installation(ga(1, 1, "G", "DPST-x")))
    project = tavrel.load_project(path)
    assert project.group_addresses["0/0/1"].dpt is None
    assert project.warnings == ('group address 0/0/1 has an unreadable datapoint type "DPST-x"',)


def test_devices_objects_and_inferred_types(tmp_path: pathlib.Path) -> None:
    groups = ga(1, 1, "Untyped switch") + ga(2, 2, "Disputed") + ga(3, 3, "Typed", "DPST-5-1")
    objects = (
        '<ComObjectInstanceRef RefId="O-0_R-1" Links="GA-1 GA-2"/>'
        '<ComObjectInstanceRef RefId="O-1_R-2" Links="GA-2 GA-3" WriteFlag="Enabled" Text="Mine"/>'
        '<ComObjectInstanceRef RefId="O-1_R-2" />'
    )
    project = tavrel.load_project(write_project(tmp_path / "p.knxproj", installation(groups, objects)))
    device = project.devices["1.1.5"]
    assert (device.name, device.manufacturer, device.product, device.order_number, device.application) == (
        "Switch actuator", "Maker & Co", "Switch actuator", "SA-8", "M-0083_A-1")
    switch, value = device.objects
    assert (switch.number, switch.name, switch.text, switch.function_text, switch.dpts) == (
        0, "Switch", "Channel A", "On/Off", ("1.001",))
    # The reference enables reading; the object's defaults give the rest.
    assert switch.flags == tavrel.project.Flags(communication=True, read=True, write=True,
                                                transmit=False, update=False, read_on_init=False)
    assert switch.group_addresses == ("0/0/1", "0/0/2")
    # The instance overrides its text and write flag.
    assert (value.text, value.flags.write, value.flags.read, value.dpts) == ("Mine", True, True, ("9.001",))
    groups_ = project.group_addresses
    assert groups_["0/0/1"].dpt == "1.001"
    assert groups_["0/0/2"].dpt is None
    assert groups_["0/0/3"].dpt == "5.001"
    assert [o.number for o in groups_["0/0/2"].objects] == [0, 1]
    assert project.warnings == (
        "group address 0/0/1 has no datapoint type; its linked objects give 1.001",
        "group address 0/0/2 has no datapoint type and its linked objects disagree",
    )
    assert project.dpt_map() == {"0/0/1": ("1.001", "Untyped switch"), "0/0/3": ("5.001", "Typed")}
    (line,) = project.lines
    assert (line.address, line.name, line.medium, line.devices) == ("1.1", "Line 1", "Twisted Pair (TP)", ("1.1.5",))
    (house,) = project.locations
    assert house.children[0].devices == ("1.1.5",)


def test_object_references_found_past_a_misleading_end_marker(tmp_path: pathlib.Path) -> None:
    """The application program is inflated only up to its ComObjectRefs; the same text earlier,
    in a comment, must not end the reading before the references."""
    application = APPLICATION.replace("<Static>", "<Static><!-- </ComObjectRefs> -->")
    objects = '<ComObjectInstanceRef RefId="O-1_R-2" Links="GA-1"/>'
    path = write_project(tmp_path / "p.knxproj", installation(ga(1, 1, "G"), objects),
                         extra={"M-0083/M-0083_A-1.xml": application})
    (obj,) = tavrel.load_project(path).objects
    assert (obj.number, obj.text, obj.dpts) == (1, "Channel B", ("9.001",))


def test_character_references_are_decoded_everywhere(tmp_path: pathlib.Path) -> None:
    groups = ga(1, 1, "A &amp; B &lt;x&gt; &#228;&#x20AC;", "DPST-1-1", "say &quot;hi&quot;&#10;&apos;")
    path = write_project(tmp_path / "p.knxproj", installation(groups), name="Haus &amp; Hof")
    project = tavrel.load_project(path)
    group = project.group_addresses["0/0/1"]
    assert (group.name, group.description) == ("A & B <x> ä€", "say \"hi\"\n'")
    assert project.info.name == "Haus & Hof"
    assert project.devices["1.1.5"].manufacturer == "Maker & Co"


def test_to_dict_is_plain_data(tmp_path: pathlib.Path) -> None:
    import json

    objects = '<ComObjectInstanceRef RefId="O-0_R-1" Links="GA-1"/>'
    project = tavrel.load_project(write_project(tmp_path / "p.knxproj", installation(ga(1, 1, "G"), objects)))
    data = json.loads(json.dumps(project.to_dict()))
    assert data["group_addresses"]["0/0/1"]["dpt"] == "1.001"
    assert data["group_addresses"]["0/0/1"]["objects"] == [["1.1.5", 0]]
    assert data["devices"]["1.1.5"]["order_number"] == "SA-8"
    assert data["info"]["address_style"] == "three-level"
    assert data["lines"][0]["address"] == "1.1"


@pytest.mark.parametrize("members, message", [
    ({"P-0001/0.xml": "<KNX><Project>"}, "P-0001/0.xml: element <Project> is not closed"),
    ({"P-0001/0.xml": "<KNX><A></B></KNX>"}, "P-0001/0.xml: end tag </B> closes no open element"),
    ({"P-0001/0.xml": '<KNX a="1></KNX>'}, "P-0001/0.xml: unterminated attribute value"),
    ({"M-0083/Hardware.xml": "<KNX"}, "M-0083/Hardware.xml: unterminated tag"),
    ({"P-0001/0.xml": b"<KNX>\xff</KNX>"}, "P-0001/0.xml is not valid UTF-8"),
    ({"P-0001/project.xml": "<KNX/>"}, "has no project.xml with ProjectInformation"),
])
def test_bad_members_are_named(tmp_path: pathlib.Path, members: dict, message: str) -> None:
    objects = '<ComObjectInstanceRef RefId="O-0_R-1" Links="GA-1"/>'
    path = write_project(tmp_path / "p.knxproj", installation(ga(1, 1, "G"), objects), extra=members)
    with pytest.raises(ProjectError, match=message.replace("<", ".").replace(">", ".")):
        tavrel.load_project(path)


def test_not_an_archive_and_missing_file(tmp_path: pathlib.Path) -> None:
    (tmp_path / "text.knxproj").write_text("just text, not an archive of any kind\n")
    with pytest.raises(ProjectError, match="Not a zip archive"):
        tavrel.load_project(tmp_path / "text.knxproj")
    with pytest.raises(FileNotFoundError):
        tavrel.load_project(tmp_path / "absent.knxproj")
    with pytest.raises(TypeError):
        tavrel.load_project(tmp_path / "text.knxproj", password=b"bytes")  # type: ignore[arg-type]
