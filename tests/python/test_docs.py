"""docs/testing.md shows the example whole: its service and its tests (the
fixture's and the scripted service's) are the files of examples/ that the
suite builds and runs; the README's lines
of it are the example's."""
import os
import re

ROOT = os.environ["BOOTVAR_SOURCE_DIR"]


def read(*path):
    with open(os.path.join(ROOT, *path)) as f:
        return f.read()


def blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.S | re.M)


def test_the_page_shows_the_example_service_and_its_tests_whole():
    page = read("docs", "testing.md")
    assert read("examples", "boot_report.c") in blocks(page, "c")
    assert read("examples", "test_boot_report.py") in blocks(page, "python")
    assert read("examples", "test_boot_report_scripted.py") in blocks(page, "python")


def test_the_pages_build_line_is_the_readmes():
    page = read("docs", "testing.md")
    readme_cc = [l for l in read("README.md").splitlines() if l.startswith("cc my_service.c ")]
    page_cc = [l for l in page.splitlines() if l.startswith("cc boot_report.c ")]
    assert len(readme_cc) == 1 and len(page_cc) == 1
    # The same flags, for another program that exports no callbacks.
    want = readme_cc[0].split("#")[0].replace("my_service", "boot_report").replace(" -rdynamic", "")
    assert page_cc[0].strip() == want.strip()


def test_the_readmes_lines_of_the_example_are_the_examples():
    example = {l.strip() for l in read("examples", "test_boot_report.py").splitlines()}
    shown = blocks(read("README.md"), "python")
    assert shown
    for block in shown:
        for line in block.splitlines():
            assert not line.strip() or line.strip() in example, line
