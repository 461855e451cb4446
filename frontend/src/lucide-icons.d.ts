// A few icon modules ship without their own type file; they all share this shape.
declare module "lucide-solid/icons/*" {
  import type { Component } from "solid-js";
  import type { LucideProps } from "lucide-solid";
  const Icon: Component<LucideProps>;
  export default Icon;
}
