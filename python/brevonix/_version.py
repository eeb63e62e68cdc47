"""The package's version: the project's (project() in the top CMakeLists.txt), which a test holds it to."""
__version__ = "1.0.0"
