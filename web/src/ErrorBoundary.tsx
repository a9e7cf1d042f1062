import { Component, type ReactNode } from "react";
import { DiagnosticsApi } from "./bridge";

// A render failure anywhere replaces the window's content with nothing; there
// is no retry.
export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch() {
    void DiagnosticsApi.emit({ event: "frontend.error", facts: { category: "render", frames: ["app_root"] } });
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}
