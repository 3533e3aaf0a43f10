// Placeholder so a folder library without sources still builds.
