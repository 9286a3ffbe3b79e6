"""The example journey of README.md ("Writing a journey"), run as written there: the first
Python block of that section is this file's test, so the README's example cannot go stale."""

import os
import re

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "README.md")


def example():
    with open(README) as f:
        text = f.read()
    section = text[text.index("## Writing a journey"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


exec(compile(example(), README, "exec"))  # defines the README's test function here
