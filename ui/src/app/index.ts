// The composition root: the route table and the components that render it. It sits above the
// pages and imports them; nothing below imports from here.
export { Root } from "./Root";
