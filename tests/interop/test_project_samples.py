"""tavrel.load_project against xknxproject on every shared sample project.

Both readers open the same archive (protected ones with their password). Each aspect is brought
to one plain shape on both sides and compared key by key. Every difference is listed in
DIFFERENCES with its reason; an unlisted difference fails, and so does a listed one that stops
occurring.
"""

from __future__ import annotations

import functools

import pytest

import tavrel
from project_samples import SAMPLES, sample

xknxproject = pytest.importorskip("xknxproject")

SIZE_GUESS = (
    "neither the project nor the application program states a type for this object; "
    "xknxproject guesses the main number from the object size (1 Bit gives 1), tavrel reports "
    "only the types ETS states"
)
GROUP_SIZE_GUESS = "its linked objects state no type; xknxproject's size guess gives 1 (see objects)"
VOTE = (
    "of its two linked objects one states 1.001 and the other states nothing: tavrel takes the "
    "stated type, with a warning; xknxproject reports the main number of its size guess"
)

# (sample, aspect, key) -> reason
DIFFERENCES: dict[tuple[str, str, object], str] = {
    ("testprojekt-ets6", "object_dpts", ("1.1.6", 0)): SIZE_GUESS,
    ("testprojekt-ets6", "object_dpts", ("1.1.6", 9)): SIZE_GUESS,
    **{
        ("xknx_test_project_no_password", "object_dpts", ("1.1.1", number)): SIZE_GUESS
        for number in (40, 41, 100)
    },
    **{
        ("xknx_test_project_no_password", "group_dpts", address): GROUP_SIZE_GUESS
        for address in ("1/0/1", "1/0/4", "1/0/5")
    },
    **{
        (name, "object_dpts", key): SIZE_GUESS
        for name in ("test_project-ets4", "test_project-ets4-no_password")
        for key in (("0.0.1", 5), ("0.0.1", 13), ("0.0.2", 10), ("0.0.2", 71))
    },
    **{
        (name, "group_dpts", address): GROUP_SIZE_GUESS
        for name in ("test_project-ets4", "test_project-ets4-no_password")
        for address in ("0/0/2", "0/0/3")
    },
    ("test_project-ets4", "group_dpts", "0/0/1"): VOTE,
    ("test_project-ets4-no_password", "group_dpts", "0/0/1"): VOTE,
}


def _dpt(main: int, sub: int | None) -> str:
    return str(main) if sub is None else f"{main}.{sub:03d}"


@functools.cache
def ours(name: str) -> tavrel.Project:
    return tavrel.load_project(sample(name), password=SAMPLES[name])


@functools.cache
def theirs(name: str) -> dict:
    return xknxproject.XKNXProj(sample(name), password=SAMPLES[name]).parse()


def our_view(project: tavrel.Project, aspect: str) -> dict:
    text = {address: group.text for address, group in project.group_addresses.items()}
    if aspect == "group_addresses":
        return {group.text: (group.name, group.description) for group in project.group_addresses.values()}
    if aspect == "group_dpts":
        return {
            group.text: group.dpt if group.dpt_main is None else str(group.dpt_main)
            for group in project.group_addresses.values()
        }
    if aspect == "devices":
        return {
            device.address: (device.name, device.manufacturer, device.order_number)
            for device in project.devices.values()
        }
    if aspect == "objects":
        return {
            (obj.device, obj.number): (obj.flags, tuple(sorted(text[address] for address in obj.group_addresses)))
            for obj in project.objects
        }
    if aspect == "object_dpts":
        return {(obj.device, obj.number): obj.dpts for obj in project.objects}
    if aspect == "locations":

        def location(node: tavrel.project.Location) -> tuple:
            return (
                node.type,
                tuple(sorted(node.devices)),
                tuple(sorted(fid.rsplit("_", 1)[-1] for fid in node.functions)),
                tuple(sorted((child.name, location(child)) for child in node.children)),
            )

        return {node.name: location(node) for node in project.locations}
    if aspect == "functions":
        return {
            fid.rsplit("_", 1)[-1]: (
                function.name,
                function.type,
                tuple(sorted((text[member.address], member.role) for member in function.group_addresses)),
            )
            for fid, function in project.functions.items()
        }
    raise AssertionError(aspect)


def their_view(project: dict, aspect: str) -> dict:
    if aspect == "group_addresses":
        return {address: (group["name"], group["description"]) for address, group in project["group_addresses"].items()}
    if aspect == "group_dpts":
        return {
            address: None if group["dpt"] is None else _dpt(group["dpt"]["main"], group["dpt"]["sub"])
            for address, group in project["group_addresses"].items()
        }
    if aspect == "devices":
        return {
            address: (device["name"], device["manufacturer_name"], device["order_number"])
            for address, device in project["devices"].items()
        }
    if aspect == "objects":
        return {
            (obj["device_address"], obj["number"]): (
                tavrel.project.Flags(
                    obj["flags"]["communication"],
                    obj["flags"]["read"],
                    obj["flags"]["write"],
                    obj["flags"]["transmit"],
                    obj["flags"]["update"],
                    obj["flags"]["read_on_init"],
                ),
                tuple(sorted(obj["group_address_links"])),
            )
            for obj in project["communication_objects"].values()
        }
    if aspect == "object_dpts":
        return {
            (obj["device_address"], obj["number"]): tuple(_dpt(dpt["main"], dpt["sub"]) for dpt in obj["dpts"])
            for obj in project["communication_objects"].values()
        }
    if aspect == "locations":

        def location(node: dict) -> tuple:
            return (
                node["type"],
                tuple(sorted(node["devices"])),
                tuple(sorted(node["functions"])),
                tuple(sorted((child["name"], location(child)) for child in node["spaces"].values())),
            )

        return {node["name"]: location(node) for node in project["locations"].values()}
    if aspect == "functions":
        return {
            fid: (
                function["name"],
                function["function_type"],
                tuple(sorted((address, member["role"]) for address, member in function["group_addresses"].items())),
            )
            for fid, function in project["functions"].items()
        }
    raise AssertionError(aspect)


ASPECTS = [
    "group_addresses", "group_dpts", "devices", "objects", "object_dpts", "locations", "functions",
]


@pytest.mark.parametrize("aspect", ASPECTS)
@pytest.mark.parametrize("name", list(SAMPLES))
def test_sample_matches_xknxproject(name: str, aspect: str) -> None:
    mine = our_view(ours(name), aspect)
    peer = their_view(theirs(name), aspect)
    differences = {
        key: (mine.get(key), peer.get(key))
        for key in mine.keys() | peer.keys()
        if mine.get(key) != peer.get(key)
    }
    listed = {key for (sample_name, listed_aspect, key) in DIFFERENCES if (sample_name, listed_aspect) == (name, aspect)}
    unlisted = {key: pair for key, pair in differences.items() if key not in listed}
    assert not unlisted, f"differences not in DIFFERENCES (ours, xknxproject): {unlisted}"
    stopped = listed - differences.keys()
    assert not stopped, f"listed differences that no longer occur: {sorted(map(str, stopped))}"


def test_every_sample_has_content() -> None:
    """The comparison above means something only if both sides read real content."""
    for name in SAMPLES:
        project = ours(name)
        assert project.group_addresses, name
        assert project.info.id.startswith("P-"), name
