// Slots that the next page issue fills in place: each keeps its callbacks and
// its place in the layout, and draws only what the root needs to be usable.

export { bannerStyle as bannerVars } from "../ui/banner";
