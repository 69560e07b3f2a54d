#pragma once

#include <string>

namespace keln::host {

struct Size {
  double width = 0;
  double height = 0;
};

struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

enum class Appearance { System, Dark };

// The window's parts, with the system's numbering; combined as a bit set.
enum WindowStyleMask : unsigned {
  Titled = 1,
  Closable = 2,
  Miniaturizable = 4,
  Resizable = 8,
};

struct WindowStyle {
  Size contentSize;
  Size minimumSize;
  unsigned styleMask = Titled | Closable | Miniaturizable | Resizable;
  std::string title;
  Appearance appearance = Appearance::System;
  Colour background;
};

// Decides what the window's close button does; main thread.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // False keeps the window open (the delegate may order it out itself).
  virtual bool windowShouldClose() = 0;
};

// The application's window. It is never closed by the host: it is on screen or ordered out.
class Window {
 public:
  virtual ~Window() = default;

  virtual void center() = 0;
  // Brings it to the front and makes it the key window.
  virtual void makeKeyAndOrderFront() = 0;
  // Takes it off the screen without closing it.
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
};

}  // namespace keln::host
