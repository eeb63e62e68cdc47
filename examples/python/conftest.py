pytest_plugins = ["brevonix.testing"]
